/*
 * Checks the steps a DIMSE message goes through in the server: naming the command, mapping it to a
 * right, choosing the AE title entry, running the middleware chain and building a failure
 * response. Most tests call these pieces directly with zeroed messages and a null association, so
 * they need no network. The chain is driven by scripted middlewares whose call counters show where
 * dispatch ended. The last test opens a real listener and negotiates an association with it, using
 * the fixture that also sets up a database.
 */
#include "dicom/net/DicomMiddlewares.h"
#include "dicom/net/DicomServer.h"
#include "dicom/net/DimseCommands.h"
#include "dicom/net/RightsCheckerMiddleware.h"
#include "dicom/net/StoreService.h"
#include "tests/dicom_net/DicomNetTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Builds a message with just its command field set; each test fills in the request fields it
// relies on.
T_DIMSE_Message messageOf(T_DIMSE_Command field)
{
    T_DIMSE_Message message;
    // Zero bytes leave the UID arrays as empty strings and the option flags clear, so a field the
    // test does not set reads as absent rather than as stack garbage.
    std::memset(static_cast<void *>(&message), 0, sizeof message);
    message.CommandField = field;
    return message;
}

// A middleware that answers as told and counts its calls.
class ScriptedMiddleware : public Dicom::RequestMiddleware
{
public:
    // The counter stays with the caller and must outlive every call of handle(), since only its
    // address is kept.
    ScriptedMiddleware(MiddlewareResult result, int *calls)
        : RequestMiddleware(QStringLiteral("Test Service")), result(result), calls(calls)
    {
    }
    // None of the arguments is read, which is why the dispatch test can pass a null association.
    MiddlewareResult handle(T_ASC_Association *, T_DIMSE_Message *, T_ASC_PresentationContextID, int) override
    {
        ++*calls;
        return result;
    }

private:
    MiddlewareResult result;
    int *calls;
};

} // namespace

TEST(DimseCommandNames, EveryCommandFieldHasItsText)
{
    // A response has its request's value with the 0x8000 bit added: 0x0001 is the C-Store request,
    // 0x8001 its response. C-Cancel (0x0FFF) appears without a response, and 0x0000 has a text
    // too.
    const struct
    {
        int field;
        const char *text;
    } table[] = { { 0x0000, "nothing" },
                  { 0x0001, "C-Store request" },
                  { 0x8001, "C-Store response" },
                  { 0x0010, "C-Get request" },
                  { 0x8010, "C-Get response" },
                  { 0x0020, "C-Find request" },
                  { 0x8020, "C-Find response" },
                  { 0x0021, "C-Move request" },
                  { 0x8021, "C-Move response" },
                  { 0x0030, "C-Echo request" },
                  { 0x8030, "C-Echo response" },
                  { 0x0FFF, "C-Cancel request" },
                  { 0x0100, "N-Event-report request" },
                  { 0x8100, "N-Event-report response" },
                  { 0x0110, "N-Get request" },
                  { 0x8110, "N-Get response" },
                  { 0x0120, "N-Set request" },
                  { 0x8120, "N-Set response" },
                  { 0x0130, "N-Action request" },
                  { 0x8130, "N-Action response" },
                  { 0x0140, "N-Create request" },
                  { 0x8140, "N-Create response" },
                  { 0x0150, "N-Delete request" },
                  { 0x8150, "N-Delete response" } };
    for (const auto &row : table)
        EXPECT_STREQ(Dicom::dimseCommandName(row.field), row.text) << std::hex << row.field;
}

TEST(CommandPermissions, EachCommandNeedsItsRight)
{
    // The rights are bits 1, 2, 4 and 8. C-Get and C-Move share 2, C-Store and N-Action share 4,
    // N-Set and N-Create share 8. N-Get gives 15, the four bits together (1+2+4+8), and 0 means
    // that no right is tied to the command.
    const struct
    {
        int field;
        int bit;
    } table[] = { { 0x0020, 1 }, { 0x0010, 2 }, { 0x0021, 2 }, { 0x0001, 4 }, { 0x0130, 4 }, { 0x0120, 8 },
                  { 0x0140, 8 }, { 0x0030, 0 }, { 0x0110, 15 }, { 0x0100, 0 }, { 0x0150, 0 }, { 0x0FFF, 0 } };
    for (const auto &row : table)
        EXPECT_EQ(commandPermissionBit(row.field), row.bit) << std::hex << row.field;
}

TEST(FailureResponses, BuiltFromTheRequest)
{
    T_DIMSE_Message store = messageOf(DIMSE_C_STORE_RQ);
    store.msg.CStoreRQ.MessageID = 17;
    std::strcpy(store.msg.CStoreRQ.AffectedSOPClassUID, "1.2.840.10008.5.1.4.1.1.2");
    std::strcpy(store.msg.CStoreRQ.AffectedSOPInstanceUID, "1.2.3.4");
    store.msg.CStoreRQ.DataSetType = DIMSE_DATASET_PRESENT;
    // Left uninitialised and reused for the later requests, so the values checked below have to be
    // written by buildFailureResponse itself.
    T_DIMSE_Message response;
    ASSERT_TRUE(Dicom::buildFailureResponse(store, Dicom::kUnrecognizedOperationStatus, &response));
    EXPECT_EQ(response.CommandField, DIMSE_C_STORE_RSP);
    EXPECT_EQ(response.msg.CStoreRSP.MessageIDBeingRespondedTo, 17);
    EXPECT_EQ(response.msg.CStoreRSP.DimseStatus, 0x0211);
    // The request announced a data set, but the failure response must announce none, or the peer
    // would wait for one that never comes.
    EXPECT_EQ(response.msg.CStoreRSP.DataSetType, DIMSE_DATASET_NULL);
    EXPECT_STREQ(response.msg.CStoreRSP.AffectedSOPClassUID, "1.2.840.10008.5.1.4.1.1.2");
    EXPECT_STREQ(response.msg.CStoreRSP.AffectedSOPInstanceUID, "1.2.3.4");
    EXPECT_TRUE(Dicom::commandHasDataSet(store));

    // N-GET answers with its requested SOP class and instance as the affected ones.
    T_DIMSE_Message get = messageOf(DIMSE_N_GET_RQ);
    get.msg.NGetRQ.MessageID = 5;
    std::strcpy(get.msg.NGetRQ.RequestedSOPClassUID, "1.2.840.10008.5.1.4.34.6");
    std::strcpy(get.msg.NGetRQ.RequestedSOPInstanceUID, "9.8.7");
    get.msg.NGetRQ.DataSetType = DIMSE_DATASET_NULL;
    // 0x0211 is the same status as kUnrecognizedOperationStatus, as the C-STORE check above shows.
    ASSERT_TRUE(Dicom::buildFailureResponse(get, 0x0211, &response));
    EXPECT_EQ(response.CommandField, DIMSE_N_GET_RSP);
    EXPECT_EQ(response.msg.NGetRSP.MessageIDBeingRespondedTo, 5);
    EXPECT_STREQ(response.msg.NGetRSP.AffectedSOPInstanceUID, "9.8.7");
    EXPECT_FALSE(Dicom::commandHasDataSet(get));

    // An N-CREATE without an instance UID gets none back.
    T_DIMSE_Message create = messageOf(DIMSE_N_CREATE_RQ);
    std::strcpy(create.msg.NCreateRQ.AffectedSOPClassUID, "1.2.840.10008.3.1.2.3.3");
    ASSERT_TRUE(Dicom::buildFailureResponse(create, 0x0211, &response));
    // The option bit says whether the optional instance UID is part of the response. With it
    // clear, the peer is not sent an empty UID as if it were a real one.
    EXPECT_EQ(response.msg.NCreateRSP.opts & O_NCREATE_AFFECTEDSOPINSTANCEUID, 0u);

    // A C-CANCEL or a response is never answered.
    EXPECT_FALSE(Dicom::buildFailureResponse(messageOf(DIMSE_C_CANCEL_RQ), 0x0211, &response));
    EXPECT_FALSE(Dicom::buildFailureResponse(messageOf(DIMSE_C_ECHO_RSP), 0x0211, &response));
}

TEST(StoreServiceSyntaxes, TablesInPreferenceOrder)
{
    const QList<QByteArray> sopClasses = StoreService::sopClasses();
    // List equality compares positions too, so reordering the SOP classes fails here as well as
    // adding or dropping one.
    EXPECT_EQ(
        sopClasses,
        (QList<QByteArray> { "1.2.840.10008.1.1", "1.2.840.10008.5.1.4.1.2.1.1", "1.2.840.10008.5.1.4.1.2.2.1",
                             "1.2.840.10008.5.1.4.1.2.2.3", "1.2.840.10008.5.1.4.1.2.2.2", "1.2.840.10008.1.20.1" }));

    const QList<QByteArray> syntaxes = StoreService::transferSyntaxes();
    // An assertion rather than an expectation: a shorter list ends the test before at(28) could
    // read past its end.
    ASSERT_EQ(syntaxes.size(), 40);
    EXPECT_EQ(syntaxes.first(), "1.2.840.10008.1.2");
    EXPECT_EQ(syntaxes.at(3), "1.2.840.10008.1.2.1.99");
    EXPECT_EQ(syntaxes.at(4), "1.2.840.10008.1.2.4.50");
    EXPECT_EQ(syntaxes.at(20), "1.2.840.10008.1.2.4.66");
    EXPECT_EQ(syntaxes.at(28), "1.2.840.10008.1.2.5");
    EXPECT_EQ(syntaxes.last(), "1.2.840.10008.1.2.4.108");
    // A set drops repeated values, so a UID listed twice would leave 39 or fewer here although the
    // list itself still had 40.
    EXPECT_EQ(QSet<QByteArray>(syntaxes.begin(), syntaxes.end()).size(), 40) << "no duplicates";
}

TEST(Router, CallsTheLaterHandlerOfAFieldAndPassesOthersOn)
{
    Dicom::Router router(QStringLiteral("Test Service"));
    int first = 0;
    int second = 0;
    // The generic lambda takes whatever arguments the router passes, so the test does not depend
    // on the handler's exact signature.
    router.addHandler(DIMSE_C_ECHO_RQ, [&first](auto...) {
        ++first;
        return OFCondition(EC_Normal);
    });
    // Registered for the same command field, this handler takes the place of the first. It returns
    // a different condition, so the result shows which of the two ran.
    router.addHandler(DIMSE_C_ECHO_RQ, [&second](auto...) {
        ++second;
        return OFCondition(DIMSE_BADDATA);
    });

    T_DIMSE_Message echo = messageOf(DIMSE_C_ECHO_RQ);
    const MiddlewareResult handled = router.handle(nullptr, &echo, 1, 7);
    EXPECT_TRUE(handled.handled);
    EXPECT_TRUE(handled.condition == DIMSE_BADDATA);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);

    // No handler is registered for C-FIND, so the router must report neither handled nor stop;
    // that is what lets the next middleware see the message.
    T_DIMSE_Message find = messageOf(DIMSE_C_FIND_RQ);
    const MiddlewareResult passed = router.handle(nullptr, &find, 1, 7);
    EXPECT_FALSE(passed.handled);
    EXPECT_FALSE(passed.stop);
}

TEST(ServerDispatch, FirstHandlingMiddlewareEndsTheChain)
{
    // The middle one of three middlewares varies. The first is called in each case, while the
    // third is called only when the second goes on.
    const struct
    {
        MiddlewareResult second;
        bool good;
        int thirdCalls;
    } cases[] = {
        { MiddlewareResult::goOn(), true, 1 }, // all go on: EC_Normal
        { MiddlewareResult::handledWith(DIMSE_BADDATA), false, 0 }, // handled: its condition
        { MiddlewareResult { true, false, EC_Normal }, false, 0 }, // stop: the association ends
    };
    for (const auto &row : cases) {
        // A new server and new counters for each case, so calls from an earlier row are not
        // counted again.
        Dicom::Server server(QStringLiteral("Test Service"));
        int calls[3] = { 0, 0, 0 };
        server.appendMiddleware(std::make_unique<ScriptedMiddleware>(MiddlewareResult::goOn(), &calls[0]));
        server.appendMiddleware(std::make_unique<ScriptedMiddleware>(row.second, &calls[1]));
        server.appendMiddleware(std::make_unique<ScriptedMiddleware>(MiddlewareResult::goOn(), &calls[2]));
        T_DIMSE_Message echo = messageOf(DIMSE_C_ECHO_RQ);
        const OFCondition condition = server.dispatch(nullptr, &echo, 1, 1);
        EXPECT_EQ(condition.good(), row.good);
        EXPECT_EQ(calls[0], 1);
        EXPECT_EQ(calls[1], 1);
        EXPECT_EQ(calls[2], row.thirdCalls);
        // The stop result carries EC_Normal, yet dispatch must return a failure of its own;
        // passing EC_Normal through would look like a normally handled command.
        if (row.second.stop) {
            EXPECT_TRUE(condition == DUL_PEERABORTEDASSOCIATION);
        }
    }
}

TEST(RightsEntries, RegionalPacsAndImportEntryAreRecognisedByAddressAndTitle)
{
    AETitle regional(QStringLiteral("REGIONAL"));
    regional.ip = QStringLiteral("127.0.0.1");
    regional.port = 4242;
    regional.rights = 7;
    regional.type = AETitle::Dicom;

    using Parties = RightsCheckerMiddleware::Parties;
    // The regional entry is captured by reference, so the changes to its address further down take
    // effect in later calls of this lambda.
    const auto entryFor = [&regional](const char *calling, const char *address) {
        Parties parties { QLatin1String(calling), QStringLiteral("TEST_PACS"), QStringLiteral("TEST_PACS"),
                          QLatin1String(address) };
        return RightsCheckerMiddleware::chooseEntry(parties, regional);
    };

    AETitlePtr entry = entryFor("REGIONAL", "127.0.0.1");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(RightsCheckerMiddleware::isRegionalPacs(*entry, regional));
    EXPECT_FALSE(entryFor("regional", "127.0.0.1")) << "titles are compared exactly";
    EXPECT_FALSE(entryFor("REGIONAL", "127.0.0.2")) << "the regional PACS is known by its address";

    entry = entryFor("dcm_import", "127.0.0.1");
    ASSERT_TRUE(entry);
    // This title matches no configured entry: chooseEntry supplies one with id 0 and the Store
    // right alone, whatever rights the regional PACS has.
    EXPECT_EQ(entry->rights, AETitle::Store);
    EXPECT_EQ(entry->id, 0);
    EXPECT_TRUE(entryFor("dcm_import", "127.10.20.30")) << "any loopback address";
    EXPECT_FALSE(entryFor("dcm_import", "192.0.2.10")) << "only from this host";

    // A regional PACS configured by host name is known by the addresses the
    // name resolves to, and only by those.
    regional.ip = QStringLiteral("localhost");
    entry = entryFor("REGIONAL", "127.0.0.1");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(RightsCheckerMiddleware::isRegionalPacs(*entry, regional));
    // A dual-stack socket reports an IPv4 peer in this form, so it must compare equal to the plain
    // 127.0.0.1.
    EXPECT_TRUE(entryFor("REGIONAL", "::ffff:127.0.0.1")) << "an IPv4-mapped peer address";
    EXPECT_FALSE(entryFor("REGIONAL", "192.0.2.10"));
    // The .invalid domain is reserved and does not resolve. With no address to compare, even the
    // right title from loopback must be refused.
    regional.ip = QStringLiteral("no-such-host.invalid");
    EXPECT_FALSE(entryFor("REGIONAL", "127.0.0.1"));

    // No regional PACS configured: nobody is it.
    AETitle unset;
    // Apart from its type, this entry is as default-constructed as the unset one, so agreement
    // between default values must not count as a match.
    AETitle blank;
    blank.type = AETitle::Dicom;
    EXPECT_FALSE(RightsCheckerMiddleware::isRegionalPacs(blank, unset));
}

namespace {

// A bare listener offering verification only.
class VerificationListener : public DicomNetTest::ServiceTest
{
protected:
    // Starts a server and leaves its port in the fixture for the test to connect to. The caller
    // owns the server and must keep it alive while a peer is connected.
    std::unique_ptr<Dicom::Server> listen(bool acceptsStorage)
    {
        auto server = std::make_unique<Dicom::Server>(QStringLiteral("Test Service"));
        server->setOwnAeTitle(QLatin1String(DicomNetTest::kServerTitle));
        server->setAbstractSyntaxes({ UID_VerificationSOPClass });
        server->setTransferSyntaxes({ UID_LittleEndianImplicitTransferSyntax });
        server->setAcceptsStorageClasses(acceptsStorage);
        port = TestSupport::freePort();
        // An ASSERT macro returns from its function without a value, which this one cannot do, so
        // a failed listen is recorded and the server is still returned.
        EXPECT_TRUE(server->listen(port));
        return server;
    }
    int port = 0;
};

} // namespace

TEST_F(VerificationListener, StorageContextsAreAcceptedOnlyByServicesThatStore)
{
    // The two rounds differ only in the storage flag. CT Image Storage is not among the listener's
    // abstract syntaxes, so its acceptance in the second round comes from that flag alone.
    for (bool acceptsStorage : { false, true }) {
        std::unique_ptr<Dicom::Server> server = listen(acceptsStorage);
        DicomNetTest::TestRequester peer;
        // Verification is proposed along with CT, so an acceptable context remains and the
        // association is acknowledged even when the storage context is refused.
        ASSERT_TRUE(peer.connect(QStringLiteral("ANY"), port, { UID_VerificationSOPClass, UID_CTImageStorage }));
        EXPECT_NE(peer.contextFor(UID_VerificationSOPClass), 0);
        // contextFor gives 0 for a refused class, so the comparison expects 0 in the first round
        // and a context ID in the second.
        EXPECT_EQ(peer.contextFor(UID_CTImageStorage) != 0, acceptsStorage);
        // Ends the association in an orderly way while the server still exists; both objects are
        // destroyed at the end of the round, the peer first.
        peer.release();
    }
}
