#pragma once

#include "dicom/objects/OperationHandler.h"

#include <QMutex>
#include <QObject>
#include <QWaitCondition>

#include <memory>

// Holds the handler that new pipeline runs use and replaces it when the
// settings it was built from change. Runs in progress finish on the handler
// they started with; a replacement waits for them, and runs that arrive
// during a replacement wait for it and then use the new handler. The mutex is
// held only for this bookkeeping, never while a pipeline runs or a handler is
// built.
class OperationHandlerManager : public QObject
{
    Q_OBJECT

public:
    ~OperationHandlerManager() override;

    // The process-wide manager of the incoming-object pipeline, created with
    // its first handler on the first call and living until exit. Start-up
    // calls it before any network service starts.
    static OperationHandlerManager *instance();

    // Runs the current handler on the context and returns its result.
    bool process(QVariant *context);

    // Builds the first handler; called once, right after construction.
    void initialize();

public slots:
    // Replaces the handler by a newly built one.
    void reinitializePipeline();

protected:
    explicit OperationHandlerManager(QObject *parent = nullptr);
    virtual std::shared_ptr<OperationHandler> createHandler() = 0;

private:
    std::shared_ptr<OperationHandler> handler;
    bool reinitializing = false;
    int activeCalls = 0;
    QWaitCondition reinitialized;
    QWaitCondition idle;
    QMutex mutex;
};
