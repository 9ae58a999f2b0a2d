/*
 * Exercises a command pipeline on three levels: a single run of a handler, the context records
 * that commands pass on inside a QVariant, and the manager that keeps the current handler and
 * replaces it. Small commands make the course of a run visible by logging to a shared list,
 * stamping the context with a number, or holding the run at a semaphore. The threaded tests use
 * semaphores to bring runs and replacements to a known point before they check anything. A manager
 * is initialized before its first run, and its build counter tells one handler from the next.
 */
#include "dicom/objects/OperationHandler.h"
#include "dicom/objects/OperationHandlerManager.h"
#include "dicom/objects/PipelineContexts.h"
#include "dicom/objects/StoreDicomFileOperationManager.h"

#include <gtest/gtest.h>

#include <QMutex>
#include <QSemaphore>
#include <QStringList>
#include <QThread>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// --- OperationHandler::run --------------------------------------------------------

// Records every call as "execute N" / "rollback N" and answers with the
// result given for its index.
class RecordingCommand : public Command
{
public:
    // Keeps the bare pointer to the list, so the list must outlive the handler that owns this
    // command.
    RecordingCommand(int index, CommandResult result, QStringList *calls) : index(index), result(result), calls(calls)
    {
    }

    void execute(CommandResult *out, QVariant *) override
    {
        // Logged before the answer is given, so a command that fails still shows up as executed.
        calls->append(QStringLiteral("execute %1").arg(index));
        *out = result;
    }

    // Logs whether or not execute ran before, which is how the list can show rollbacks of commands
    // that were never reached.
    void rollback(QVariant *) override { calls->append(QStringLiteral("rollback %1").arg(index)); }

private:
    int index;
    CommandResult result;
    // Not owned; all commands of one handler append to the same list, which gives a single
    // sequence across them.
    QStringList *calls;
};

class RecordingHandler : public OperationHandler
{
public:
    // The position in the vector becomes the index in the log: { Go, Fail } gives commands 0 and
    // 1, of which the second fails.
    RecordingHandler(const std::vector<CommandResult> &results, QStringList *calls)
    {
        for (int i = 0; i < int(results.size()); ++i)
            addCommand(std::make_unique<RecordingCommand>(i, results[i], calls));
    }
};

// One row of the table: the answers of the commands in order, then what the run must return and
// log. For { Go, Done, Fail } that is true with two executes, because the third command is not
// reached.
struct RunCase
{
    // Used as the name of the generated test, so it must be unique in the table and made of
    // letters and digits.
    const char *name;
    std::vector<CommandResult> results;
    bool expectedResult;
    QStringList expectedCalls;
};

class OperationHandlerRunTest : public ::testing::TestWithParam<RunCase>
{
};

TEST_P(OperationHandlerRunTest, runsAndRollsBackInOrder)
{
    const RunCase &c = GetParam();
    QStringList calls;
    RecordingHandler handler(c.results, &calls);
    // The recording commands ignore the context, so an invalid QVariant is enough.
    QVariant context;
    EXPECT_EQ(handler.run(&context), c.expectedResult);
    // Joined to one text on each side, so that a mismatch prints both whole sequences.
    EXPECT_EQ(calls.join(QLatin1String(", ")).toStdString(), c.expectedCalls.join(QLatin1String(", ")).toStdString());
}

const CommandResult Go = CommandResults::Continue;
const CommandResult Done = CommandResults::Finished;
const CommandResult Fail = CommandResults::Failed;

// An empty pipeline counts as success, and so does one that a finished command ends early; only a
// failure returns false and rolls back. The failing command is rolled back too: in lastFails,
// index 2 is the first to go.
const RunCase runCases[] = {
    { "empty", {}, true, {} },
    { "allContinue", { Go, Go, Go }, true, { "execute 0", "execute 1", "execute 2" } },
    // Every command is rolled back, last first, including those that never ran.
    { "secondOfFiveFails",
      { Go, Fail, Go, Go, Go },
      false,
      { "execute 0", "execute 1", "rollback 4", "rollback 3", "rollback 2", "rollback 1", "rollback 0" } },
    { "firstFails", { Fail, Go }, false, { "execute 0", "rollback 1", "rollback 0" } },
    { "lastFails",
      { Go, Go, Fail },
      false,
      { "execute 0", "execute 1", "execute 2", "rollback 2", "rollback 1", "rollback 0" } },
    { "finishedStopsWithoutRollback", { Go, Done, Fail }, true, { "execute 0", "execute 1" } },
};

INSTANTIATE_TEST_SUITE_P(Pipelines, OperationHandlerRunTest, ::testing::ValuesIn(runCases),
                         [](const ::testing::TestParamInfo<RunCase> &info) { return info.param.name; });

TEST(CommandResult, constantsHoldTheThreeOutcomes)
{
    EXPECT_FALSE(CommandResults::Continue.finished || CommandResults::Continue.failed);
    EXPECT_TRUE(CommandResults::Finished.finished && !CommandResults::Finished.failed);
    EXPECT_TRUE(!CommandResults::Failed.finished && CommandResults::Failed.failed);
    // A result nobody has set has both flags clear and so means the same as Continue.
    const CommandResult fresh;
    EXPECT_FALSE(fresh.finished || fresh.failed);
}

// --- contexts -----------------------------------------------------------------------

TEST(PipelineContexts, travelInAQVariantUnderTheirOwnNames)
{
    // The registered name has to be the bare class name, without a namespace in front, for each of
    // the four records.
    EXPECT_STREQ(QMetaType::typeName(qMetaTypeId<StoreDicomFileContextData>()), "StoreDicomFileContextData");
    EXPECT_STREQ(QMetaType::typeName(qMetaTypeId<MaintenanceTaskContextData>()), "MaintenanceTaskContextData");
    EXPECT_STREQ(QMetaType::typeName(qMetaTypeId<ConvertFileContextData>()), "ConvertFileContextData");
    EXPECT_STREQ(QMetaType::typeName(qMetaTypeId<StoreWadoFileContextData>()), "StoreWadoFileContextData");
}

TEST(PipelineContexts, defaults)
{
    const StoreDicomFileContextData store;
    EXPECT_FALSE(store.object);
    EXPECT_TRUE(store.filePath.isEmpty());
    EXPECT_EQ(store.fileSize, 0);
    const MaintenanceTaskContextData maintenance;
    EXPECT_EQ(maintenance.object, nullptr);
    // The field is a plain int, hence the cast; EXS_Unknown is what a step finds while no transfer
    // syntax has been set.
    EXPECT_EQ(maintenance.transferSyntax, int(EXS_Unknown));
    EXPECT_FALSE(maintenance.dataset);
    const ConvertFileContextData convert;
    EXPECT_FALSE(convert.object || convert.fileFormat);
    const StoreWadoFileContextData stow;
    EXPECT_FALSE(stow.hasFailedSopSequence);
    EXPECT_EQ(stow.status, 200);
    EXPECT_TRUE(stow.parts.isEmpty());
    EXPECT_FALSE(stow.response);
}

// A step works on its copy; changes made through shared pointers reach later
// steps without a write-back, plain fields only when written back.
TEST(PipelineContexts, sharedPointersAreSharedPlainFieldsAreCopied)
{
    StoreDicomFileContextData record;
    record.object = std::make_shared<DicomObject>(nullptr);
    record.filePath = QStringLiteral("/tmp/in.dcm");
    // Copies the record: from here on the QVariant and the local record share the object but have
    // a path and a size of their own.
    QVariant context = QVariant::fromValue(record);

    StoreDicomFileContextData copy;
    ASSERT_TRUE(readContext(&context, &copy));
    copy.object->sopInstanceUid = QStringLiteral("1.2.3");
    copy.fileSize = 42;

    StoreDicomFileContextData later;
    ASSERT_TRUE(readContext(&context, &later));
    EXPECT_EQ(later.object->sopInstanceUid, QStringLiteral("1.2.3"));
    // The 42 set above stayed in the local copy; the QVariant still holds the 0 it was created
    // with.
    EXPECT_EQ(later.fileSize, 0);
    writeContext(&context, copy);
    ASSERT_TRUE(readContext(&context, &later));
    EXPECT_EQ(later.fileSize, 42);
}

// Reading the record out of the QVariant copies no data set: every copy
// works on the one loaded.
TEST(PipelineContexts, maintenanceRecordSharesItsDataSet)
{
    MaintenanceTaskContextData record;
    record.dataset = std::make_shared<DcmDataset>();
    record.dataset->putAndInsertString(DCM_PatientID, "P1");
    record.transferSyntax = EXS_JPEGLSLossless;
    QVariant context = QVariant::fromValue(record);
    MaintenanceTaskContextData copy;
    ASSERT_TRUE(readContext(&context, &copy));
    // Compares the two pointers, not the contents: an equal but separate data set would fail here.
    EXPECT_EQ(copy.dataset, record.dataset);
    EXPECT_EQ(copy.transferSyntax, int(EXS_JPEGLSLossless));
    // Replaces P1 in the one shared data set, so the record read next sees P2 although nothing was
    // written back.
    copy.dataset->putAndInsertString(DCM_PatientID, "P2");
    MaintenanceTaskContextData later;
    ASSERT_TRUE(readContext(&context, &later));
    OFString value;
    EXPECT_TRUE(later.dataset->findAndGetOFString(DCM_PatientID, value).good());
    EXPECT_EQ(value, "P2");
}

TEST(PipelineContexts, wrongRecordGivesADefaultOne)
{
    QVariant context = QVariant::fromValue(ConvertFileContextData());
    StoreWadoFileContextData stow;
    // Differs from the default of 200, so the check below proves that a failed read resets the
    // target instead of leaving it alone.
    stow.status = 409;
    EXPECT_FALSE(readContext(&context, &stow));
    EXPECT_EQ(stow.status, 200);
    QVariant empty;
    StoreDicomFileContextData store;
    EXPECT_FALSE(readContext(&empty, &store));
    // A null context is accepted input and counts as a failed read, like the invalid QVariant
    // before it.
    EXPECT_FALSE(readContext(static_cast<QVariant *>(nullptr), &store));
}

// --- OperationHandlerManager ------------------------------------------------------

// Stamps the context with the generation of the handler that runs it; the
// second command checks that it belongs to the same handler as the first.
class StampCommand : public Command
{
public:
    explicit StampCommand(int generation) : generation(generation) { }

    void execute(CommandResult *out, QVariant *context) override
    {
        // Overwrites whatever the context held; processOnce later returns this number as the
        // generation that did the run.
        context->setValue(generation);
        *out = CommandResults::Continue;
    }

private:
    int generation;
};

// Last command of a handler. It fails if the stamp is not its own number, which would mean that
// the run changed handlers on the way. An invalid context reads as 0 and generations start at 1,
// so a missing stamp fails as well.
class SameGenerationCommand : public Command
{
public:
    explicit SameGenerationCommand(int generation) : generation(generation) { }

    void execute(CommandResult *out, QVariant *context) override
    {
        *out = context->toInt() == generation ? CommandResults::Continue : CommandResults::Failed;
    }

private:
    int generation;
};

// Blocks the run until the gate lets it through.
class GateCommand : public Command
{
public:
    GateCommand(QSemaphore *entered, QSemaphore *gate) : entered(entered), gate(gate) { }

    void execute(CommandResult *out, QVariant *) override
    {
        // Announces the run before blocking. The other way round, the test would wait for the run
        // to enter while the run waits for the test to open the gate.
        entered->release();
        // Takes one permit, so each waiting run needs a release of its own.
        gate->acquire();
        *out = CommandResults::Continue;
    }

private:
    QSemaphore *entered;
    QSemaphore *gate;
};

// Stamp first, check last, and the optional gate between them: a run held at the gate is already
// stamped and must still pass the check once it is let go.
class GenerationHandler : public OperationHandler
{
public:
    GenerationHandler(int generation, QSemaphore *entered, QSemaphore *gate)
    {
        addCommand(std::make_unique<StampCommand>(generation));
        // Without a gate the command is left out altogether; with one, entered must be given too.
        if (gate)
            addCommand(std::make_unique<GateCommand>(entered, gate));
        addCommand(std::make_unique<SameGenerationCommand>(generation));
    }
};

// Numbers its handlers 1, 2, 3 and so on, and can hold the runs of the first one or the building
// of the later ones. The run semaphores are read while the first handler is built, so they have to
// be set before initialize.
class TestManager : public OperationHandlerManager
{
public:
    // Atomic because a test reads it while another thread may be building.
    std::atomic<int> built { 0 };
    QSemaphore *runEntered = nullptr; // runs of the first handler wait at runGate
    QSemaphore *runGate = nullptr;
    // Gets one permit per replacement, so a test can wait until building has really begun.
    QSemaphore buildStarted;
    QSemaphore *buildGate = nullptr; // a replacement waits here while it builds

protected:
    std::shared_ptr<OperationHandler> createHandler() override
    {
        // Increment and read are one atomic step, so two builds could not end up with the same
        // number.
        const int generation = ++built;
        // The first build passes straight through; otherwise initialize would wait at buildGate
        // before the test could open it.
        if (generation > 1) {
            buildStarted.release();
            if (buildGate)
                buildGate->acquire();
        }
        // Later handlers stay ungated: the two permits given to runGate are used up by the two
        // runs of the first handler, and a third run would wait forever.
        const bool gated = generation == 1 && runGate;
        return std::make_shared<GenerationHandler>(generation, gated ? runEntered : nullptr, gated ? runGate : nullptr);
    }
};

// Runs the pipeline once on a fresh context and returns the stamp left in it, 0 if no command set
// one. Each call has its own context, so threads can call it side by side.
int processOnce(OperationHandlerManager &manager, bool *ok = nullptr)
{
    QVariant context;
    const bool result = manager.process(&context);
    if (ok)
        *ok = result;
    return context.toInt();
}

TEST(OperationHandlerManager, processRunsTheCurrentHandler)
{
    TestManager manager;
    manager.initialize();
    bool ok = false;
    EXPECT_EQ(processOnce(manager, &ok), 1);
    EXPECT_TRUE(ok);
    // The new handler is in place when this returns, so the very next run must report 2.
    manager.reinitializePipeline();
    EXPECT_EQ(processOnce(manager, &ok), 2);
    EXPECT_TRUE(ok);
}

TEST(OperationHandlerManager, reinitializationIsASlot)
{
    TestManager manager;
    manager.initialize();
    // Calling by name works only if the method is known to the meta-object system. The direct
    // connection runs it in this thread, so the counter is already 2 on return.
    ASSERT_TRUE(QMetaObject::invokeMethod(&manager, "reinitializePipeline", Qt::DirectConnection));
    EXPECT_EQ(manager.built.load(), 2);
}

// A replacement issued while two runs are in progress returns only after
// both ended; a run that arrives during the replacement waits for it and then
// uses the new handler.
TEST(OperationHandlerManager, replacementWaitsForRunsAndNewRunsWaitForIt)
{
    // Declared before the manager and therefore destroyed after it, since the manager and its gate
    // commands hold pointers to them.
    QSemaphore entered, runGate, buildGate;
    TestManager manager;
    manager.runEntered = &entered;
    manager.runGate = &runGate;
    manager.buildGate = &buildGate;
    manager.initialize();

    int first = 0, second = 0, third = 0;
    std::thread runA([&] { first = processOnce(manager); });
    std::thread runB([&] { second = processOnce(manager); });
    entered.acquire(2); // both runs are inside the first handler

    std::atomic<bool> replaced { false };
    std::thread replacement([&] {
        manager.reinitializePipeline();
        replaced = true;
    });
    // Gives the replacement time to go ahead too early. If its thread starts late, both checks
    // below still hold, so a slow machine cannot make them fail.
    QThread::msleep(50);
    EXPECT_EQ(manager.built.load(), 1) << "the new handler must not be built while runs are in progress";
    EXPECT_FALSE(replaced.load());

    runGate.release(2);
    runA.join();
    runB.join();
    // Plain ints are enough, as the joins order the writes in the threads before these reads.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);

    manager.buildStarted.acquire(); // the replacement is building the new handler
    std::atomic<bool> thirdDone { false };
    // Starts while the replacement is held at buildGate, so the run has to wait for a handler that
    // does not exist yet.
    std::thread runC([&] {
        third = processOnce(manager);
        thirdDone = true;
    });
    QThread::msleep(50);
    EXPECT_FALSE(thirdDone.load()) << "a run must wait while the handler is replaced";

    // Has to come before the joins: the replacement waits at this gate and the third run waits for
    // the replacement.
    buildGate.release();
    replacement.join();
    runC.join();
    EXPECT_TRUE(replaced.load());
    EXPECT_EQ(third, 2);
}

// Many runs on several threads while the handler is replaced again and again:
// every run completes on one consistent handler. The replacements start once
// every worker runs, and the workers run until the last one is done, however
// the threads are scheduled.
TEST(OperationHandlerManager, replacementsUnderConcurrentRunsAreSafe)
{
    TestManager manager;
    manager.initialize();
    constexpr int threadCount = 6;
    constexpr int runsPerThread = 400;
    constexpr int replacements = 50;
    std::atomic<int> failures { 0 };
    std::atomic<int> runs { 0 };
    std::atomic<int> runningWorkers { 0 };
    // True before any worker exists, so that none can take the replacements for finished before
    // they began.
    std::atomic<bool> replacing { true };

    std::thread replacer([&] {
        // Holds back the first replacement until all six workers have counted themselves in.
        while (runningWorkers.load() < threadCount)
            std::this_thread::yield();
        for (int i = 0; i < replacements; ++i)
            manager.reinitializePipeline();
        replacing = false;
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threadCount; ++t) {
        workers.emplace_back([&] {
            ++runningWorkers;
            // At least 400 runs each, and more for as long as replacements go on, so that the last
            // replacement still meets running pipelines.
            for (int i = 0; i < runsPerThread || replacing; ++i) {
                bool ok = false;
                // Counts a run that left no stamp as well as one that failed, for instance because
                // its last command found the stamp of another handler.
                if (processOnce(manager, &ok) < 1 || !ok)
                    ++failures;
                ++runs;
            }
        });
    }
    for (auto &worker : workers)
        worker.join();
    replacer.join();

    EXPECT_EQ(failures.load(), 0);
    // 6 × 400 = 2400 is the lower bound; how many runs come on top depends on scheduling.
    EXPECT_GE(runs.load(), threadCount * runsPerThread);
    // One build by initialize and 50 by the replacements: none was dropped or merged with another.
    EXPECT_EQ(manager.built.load(), 1 + replacements);
}

// Two replacements at once are done one after the other.
TEST(OperationHandlerManager, concurrentReplacementsEachBuildAHandler)
{
    TestManager manager;
    manager.initialize();
    std::vector<std::thread> replacers;
    for (int i = 0; i < 4; ++i)
        replacers.emplace_back([&] { manager.reinitializePipeline(); });
    for (auto &replacer : replacers)
        replacer.join();
    EXPECT_EQ(manager.built.load(), 5);
    // The handler built last must be the one in use. If replacements overlapped, an earlier
    // handler could be put in place last and the stamp would be below 5.
    EXPECT_EQ(processOnce(manager), 5);
}

TEST(OperationHandlerManager, processWideInstanceIsTheIncomingObjectManager)
{
    std::vector<OperationHandlerManager *> seen(4, nullptr);
    std::vector<std::thread> callers;
    // The index is captured by value, because the loop goes on changing it while the threads run.
    // Each thread writes its own element of a vector sized beforehand, so no lock is needed.
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&seen, i] { seen[i] = OperationHandlerManager::instance(); });
    for (auto &caller : callers)
        caller.join();
    ASSERT_NE(seen[0], nullptr);
    for (OperationHandlerManager *manager : seen)
        EXPECT_EQ(manager, seen[0]);
    // The function returns the base type; the cast shows that the object behind it is the manager
    // for storing files.
    EXPECT_NE(qobject_cast<StoreDicomFileOperationManager *>(seen[0]), nullptr);
}

} // namespace
