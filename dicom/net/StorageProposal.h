#pragma once

#include "dicom/net/AssociationUser.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>

// The presentation contexts of an association that sends stored objects
// (a C-MOVE's sub-association, an upload). Each SOP class gets one context
// offering Explicit and Implicit VR Little Endian, which every peer can take
// and into which any decodable object can be brought; an object that goes
// in another syntax (compressed, Implicit VR, Big Endian, or the
// destination's preferred one) gets a context of that syntax alone besides,
// so that a peer that takes it receives the object unconverted.
class StorageProposal
{
public:
    // Adds the contexts an object of the class in the syntax needs (an empty
    // syntax: the uncompressed one only). False, and nothing added, when
    // they do not fit within kMaxPresentationContexts.
    bool add(const QByteArray &sopClass, const QByteArray &transferSyntax);

    // Whether the class has its contexts here.
    bool hasClass(const QByteArray &sopClass) const { return classes.contains(sopClass); }
    // Whether an object of the class in the syntax has a context offering
    // that syntax.
    bool covers(const QByteArray &sopClass, const QByteArray &transferSyntax) const;
    // Whether the syntax was proposed alone for the class.
    bool hasOwnContext(const QByteArray &sopClass, const QByteArray &transferSyntax) const;

    bool isEmpty() const { return proposed.isEmpty(); }
    int size() const { return proposed.size(); }
    const QList<ProposedContext> &contexts() const { return proposed; }

    // Syntaxes that share the class's common context.
    static bool isCommonSyntax(const QByteArray &transferSyntax);

private:
    QList<ProposedContext> proposed;
    QSet<QByteArray> classes;
    QSet<QByteArray> ownContexts; // "<class> <syntax>"
};
