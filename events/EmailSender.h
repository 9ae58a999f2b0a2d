#pragma once

#include "events/NotifySender.h"

// Sends an event's e-mail over SMTP, one connection per e-mail, with the smtp/*
// settings as they are at the call. Registered for the scheme "email"; the
// target is the recipient's address.
class EmailSender : public INotifySender
{
public:
    // The whole SMTP dialogue of one e-mail must end within this time.
    static constexpr int kTimeoutMs = 30000;

    // False at once when SMTP is not configured; otherwise whether the
    // server took the e-mail (the client logs what failed).
    bool send(const Event &event, const QString &target) override;
};
