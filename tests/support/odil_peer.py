"""What the tests' odil peers share: an association from a requester that
proposes SOP classes in the SCU role, with explicit and implicit VR little
endian. The scripts of other test folders import it after putting this
folder on their path."""
import odil


def associate(host, port, calling, called, sop_classes):
    """An association to host:port proposing each SOP class on a context of
    its own (ids 1, 3, 5, ...)."""
    association = odil.Association()
    association.set_peer_host(host)
    association.set_peer_port(int(port))
    syntaxes = [odil.registry.ExplicitVRLittleEndian, odil.registry.ImplicitVRLittleEndian]
    role = odil.AssociationParameters.PresentationContext.Role.SCU
    contexts = [odil.AssociationParameters.PresentationContext(2 * index + 1, sop_class, syntaxes, role)
                for index, sop_class in enumerate(sop_classes)]
    association.update_parameters() \
        .set_calling_ae_title(calling) \
        .set_called_ae_title(called) \
        .set_presentation_contexts(contexts)
    association.associate()
    return association
