/*
 * Copies the AE titles and the peer's address from an association's parameters into strings that
 * no longer depend on the association.
 */
#include "dicom/net/AssociationParties.h"

Dicom::AssociationParties Dicom::associationParties(T_ASC_Association *association)
{
    // AE titles are at most 16 characters.
    char calling[17] = {};
    char called[17] = {};
    char responding[17] = {};
    ASC_getAPTitles(association->params, calling, sizeof calling, called, sizeof called, responding, sizeof responding);
    // Zero-filled like the titles, so a field left unwritten becomes an empty string.
    char peer[128] = {};
    ASC_getPresentationAddresses(association->params, peer, sizeof peer, nullptr, 0);
    return { QString::fromLatin1(calling), QString::fromLatin1(called), QString::fromLatin1(responding),
             QString::fromLatin1(peer) };
}
