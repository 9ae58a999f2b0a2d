/*
 * Builds the list of presentation contexts to offer and tells whether an object fits one of them.
 * The two sets mirror that list: one holds the classes whose common context is in it, the other
 * the class and syntax pairs with a context of their own. They are updated together with the list,
 * so adding a pair again changes nothing.
 */
#include "dicom/net/StorageProposal.h"

#include <dcmtk/dcmdata/dcuid.h>

namespace {

// A UID has no space in it, so two different pairs cannot give the same key.
QByteArray contextKey(const QByteArray &sopClass, const QByteArray &transferSyntax)
{
    return sopClass + ' ' + transferSyntax;
}

} // namespace

bool StorageProposal::isCommonSyntax(const QByteArray &transferSyntax)
{
    // Implicit VR gets a context of its own too: a destination that prefers
    // it then receives it, although a peer picking from the common context
    // would take Explicit VR.
    return transferSyntax.isEmpty() || transferSyntax == UID_LittleEndianExplicitTransferSyntax;
}

bool StorageProposal::add(const QByteArray &sopClass, const QByteArray &transferSyntax)
{
    if (sopClass.isEmpty())
        return true;
    const bool needsCommon = !classes.contains(sopClass);
    const bool needsOwn
        = !isCommonSyntax(transferSyntax) && !ownContexts.contains(contextKey(sopClass, transferSyntax));
    // Both contexts are counted before either is appended, so a refusal leaves everything as it
    // was. A new class in a compressed syntax needs two free places, a further such syntax of that
    // class one, and a repeat none, which succeeds even on a full list.
    if (proposed.size() + int(needsCommon) + int(needsOwn) > kMaxPresentationContexts)
        return false;
    if (needsOwn) {
        proposed.append({ sopClass, { transferSyntax } });
        ownContexts.insert(contextKey(sopClass, transferSyntax));
    }
    if (needsCommon) {
        proposed.append(
            { sopClass, { UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax } });
        classes.insert(sopClass);
    }
    return true;
}

bool StorageProposal::covers(const QByteArray &sopClass, const QByteArray &transferSyntax) const
{
    if (!classes.contains(sopClass))
        return false;
    // Implicit VR is named here although isCommonSyntax leaves it out: the common context offers
    // it too, so it is covered even without a context of its own.
    return transferSyntax.isEmpty() || transferSyntax == UID_LittleEndianExplicitTransferSyntax
        || transferSyntax == UID_LittleEndianImplicitTransferSyntax || hasOwnContext(sopClass, transferSyntax);
}

bool StorageProposal::hasOwnContext(const QByteArray &sopClass, const QByteArray &transferSyntax) const
{
    return ownContexts.contains(contextKey(sopClass, transferSyntax));
}
