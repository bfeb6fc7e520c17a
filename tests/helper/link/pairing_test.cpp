// ctest-label: link
#include "helper/src/link/pairing.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "fakes/workspace.h"
#include "helper/src/home/live_status.h"
#include "helper/src/home/secret.h"
#include "test_support/recording_opener.h"
#include "test_support/temp_dir.h"

using namespace palvenor;
using namespace std::chrono_literals;
using fakes::FakeWorkspace;
using fakes::Scripted;
using helper::PairingOutcome;
using json::Value;
namespace fs = std::filesystem;

namespace PALVENOR_TEST_UNIT {

// Drives the pairing of this computer with a workspace against a fake server, from the first
// request through approval, expiry or cancelling to unpairing, and then checks the links that can
// start a pairing. helper::pair sends the request and leaves a waiting config and a secret behind.
// The fake then approves or expires it, check_pairing or wait_for_pairing notices, and set_mode
// records the approved helper. A config without a helper_id means waiting or unpaired, and many
// checks rest on that. Tests read the state back from disk through the fixture.
helper::ApiLimits const kShort{.connect = 30s, .request = 30s, .body = 30s, .agents_switch = 30s};
// A look every 20 ms keeps the tests quick, and a limit of one minute is far enough away that a
// pairing is not given up by accident. The case that tests giving up brings its own limit.
helper::PairingTimings const kFast{.poll = 20ms, .give_up = 60000ms};
// A POST here starts a pairing; a GET with "/" and the pairing's id added looks at that one.
std::string const kPairPath = std::string(FakeWorkspace::kBase) + "/pair";

// GoogleTest builds a new fixture for each test, so each starts with an empty home and its own
// fake workspace. Cases looped inside one test do share them and have to tidy up after themselves.
struct Pairing : ::testing::Test {
    test::TempDir home;
    FakeWorkspace ws;

    // EXPECT and not ASSERT, because ASSERT can only leave a function that returns void. After a
    // failed request the caller goes on with an empty pairing and the test is already marked as
    // failed.
    helper::PendingPairing start(std::optional<std::string_view> name = std::nullopt, std::string_view mode = "personal") {
        auto pending = helper::pair(home.path(), ws.address(), name, mode, kShort);
        EXPECT_TRUE(pending) << pending.error().text;
        return pending ? std::move(*pending) : helper::PendingPairing{};
    }
    helper::WorkspaceDir folder() const { return helper::workspace_dir(home.path(), ws.address()); }
    // Loaded from disk on each call, so a comparison shows what was really saved and not what a
    // caller holds in memory.
    helper::Config config() const { return helper::load_config(folder().dir).value(); }
    // The short way to a finished pairing: the workspace approves first, so a single check already
    // carries the helper record and no polling is needed.
    helper::Config paired(std::string_view mode = "personal") {
        auto pending = start(std::nullopt, mode);
        ws.approve_pairing(pending.pairing_id);
        auto check = helper::check_pairing(pending);
        return helper::set_mode(pending, check.helper).value();
    }
};

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails without a crash.
std::string read_all(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}


TEST_F(Pairing, CodeApprovalAndTheApprovedMode) {
    auto pending = start(std::string_view("Studio"), "personal");
    EXPECT_EQ(pending.code, "CODE-1");
    EXPECT_EQ(pending.approve_url, ws.address() + "/?integrations=helpers&code=CODE-1");
    EXPECT_FALSE(pending.notice);
    // The state between request and approval: the workspace and the place of the secret are
    // already saved, the helper_id is still empty.
    auto const waiting = config();
    EXPECT_EQ(waiting.workspace, ws.address());
    EXPECT_EQ(waiting.helper_id, "");
    EXPECT_EQ(waiting.secret_store, "keychain");
    EXPECT_EQ(helper::read_secret(folder(), waiting).value(), pending.secret);
    EXPECT_EQ(helper::check_pairing(pending).state, helper::PairingCheck::State::Waiting);

    test::RecordingOpener opener;
    ASSERT_TRUE(helper::open_approval_page(pending));
    EXPECT_EQ(opener.calls(), std::vector<std::string>{pending.approve_url});

    // The person approves it as a shared helper: the workspace's mode counts, and a shared helper's
    // secret moves to the file a service can read.
    std::string const id = ws.approve_pairing(pending.pairing_id, "shared");
    std::atomic<bool> cancel{false};
    // The approval is already there, so the first looks find it. The empty argument is the
    // callback that shows progress.
    auto outcome = helper::wait_for_pairing(pending, cancel, {}, kFast);
    ASSERT_EQ(outcome.end, PairingOutcome::End::Approved) << outcome.error;
    EXPECT_EQ(outcome.config.helper_id, id);
    EXPECT_EQ(outcome.config.name, "Studio");
    EXPECT_EQ(outcome.config.mode, "shared");
    EXPECT_EQ(outcome.config.secret_store, "file");
    // What the caller gets back and what is on disk must be the same config.
    EXPECT_EQ(config(), outcome.config);
    EXPECT_EQ(read_all(folder().dir / "secret"), pending.secret);
    EXPECT_EQ((fs::status(folder().dir / "secret").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    // A copy that still names the old store; reading through it must find nothing after the move.
    helper::Config keychain = outcome.config;
    keychain.secret_store = "keychain";
    EXPECT_FALSE(helper::read_secret(folder(), keychain)) << "the credential-store entry is gone";
    // The client made for the pending pairing goes on working after the approval, with the same
    // secret.
    EXPECT_TRUE(pending.client->get_self());
}

TEST_F(Pairing, TheRequestSent) {
    struct Case { std::optional<std::string_view> name; std::string_view mode; std::string sent_name; char const* sent_mode; };
    std::string const host = helper::computer_name();
    // A name is trimmed, and one that is missing or blank gives way to the computer's name: " Box
    // " is sent as "Box", "  \t " as the host. The mode is compared exactly, so "Shared" with a
    // capital and unknown words are sent as "personal".
    Case const cases[] = {
        {std::nullopt, "personal", host, "personal"},
        {"  \t ", "shared", host, "shared"},
        {" Box ", "Shared", "Box", "personal"},
        {"Box", "anything", "Box", "personal"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.sent_name + " " + std::string(c.mode));
        test::TempDir own_home;
        auto pending = helper::pair(own_home.path(), ws.address(), c.name, c.mode, kShort);
        ASSERT_TRUE(pending) << pending.error().text;
        // The requests of all cases pile up in one fake workspace, so the last one belongs to this
        // case.
        auto const sent = ws.requests("POST", kPairPath).back();
        // No helper exists yet, so there is nothing to sign in with.
        EXPECT_FALSE(sent.header("Authorization"));
        Value const body = sent.json();
        std::vector<std::string> keys;
        for (auto const& [k, v] : body.items()) keys.push_back(k);
        // The order of the members is compared too, and an extra member would fail.
        EXPECT_EQ(keys, (std::vector<std::string>{"secret_hash", "name", "hostname", "os", "arch", "version", "mode"}));
        // Only the hash leaves the computer. The fake computes its own from the secret that was
        // kept, so both sides have to agree on the method.
        EXPECT_EQ(body["secret_hash"], FakeWorkspace::secret_hash(pending->secret));
        EXPECT_EQ(body["name"], c.sent_name);
        EXPECT_EQ(body["hostname"], host);
        EXPECT_EQ(body["version"], "0.2.27");
        EXPECT_EQ(body["mode"], c.sent_mode);
        // The temporary home goes by itself, but a secret kept in the credential store lies
        // outside it and has to be erased.
        helper::forget_pairing(pending->folder);
    }
}

TEST_F(Pairing, AnswersWithoutACodeAndHelperRecordsWithoutAMode) {
    // The code is a number where text is expected. It is treated as missing, and the pairing goes
    // on because the id is there.
    ws.script("POST", kPairPath, Scripted::json(200, Value{{"pairing", {{"id", "p-9"}, {"code", 7}}}}));
    auto pending = start();
    EXPECT_EQ(pending.code, "");
    EXPECT_EQ(pending.pairing_id, "p-9");
    EXPECT_EQ(pending.approve_url, ws.address() + "/?integrations=helpers&code=");
    // A helper record without a mode counts as personal, so the secret stays in the keychain and
    // is not moved to the file.
    auto config = helper::set_mode(pending, Value{{"id", "h-1"}, {"name", "N"}});
    ASSERT_TRUE(config) << config.error().text;
    EXPECT_EQ(config->mode, "personal");
    EXPECT_EQ(config->secret_store, "keychain");
}

TEST_F(Pairing, TheApprovalMakesTheActionsFolder) {
    // The pairing's `actions` setting (none: the folder in the workspace folder), and what stands there.
    struct Case {
        char const* name;
        std::string actions;
        bool file_in_the_way;
    };
    test::TempDir elsewhere;
    Case const cases[] = {
        {"the workspace folder's", "", false},
        {"a folder of its own, not there yet", (elsewhere.path() / "mine" / "actions").string(), false},
        {"a file in the way", "", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto pending = start();
        auto waiting = config();
        // The setting is changed only in the saved config and not in `pending`, so set_mode has to
        // take it from disk for the second case to pass.
        waiting.actions = c.actions;
        ASSERT_TRUE(helper::save_config(folder().dir, waiting));
        auto const actions = helper::actions_folder(folder(), waiting);
        // A regular file under that name makes creating the folder fail.
        if (c.file_in_the_way) std::ofstream(actions) << "notes";
        ws.approve_pairing(pending.pairing_id);
        auto made = helper::set_mode(pending, helper::check_pairing(pending).helper);
        if (c.file_in_the_way) {
            // The workspace has already approved at this point. The error is reported and the file
            // left alone, but the helper_id is saved all the same, so both sides agree that the
            // pairing exists.
            ASSERT_FALSE(made);
            EXPECT_TRUE(made.error().text.starts_with(fmt::format("could not create {}: ", actions.string()))) << made.error().text;
            EXPECT_EQ(read_all(actions), "notes");
        } else {
            ASSERT_TRUE(made) << made.error().text;
            EXPECT_TRUE(fs::is_directory(actions));
        }
        EXPECT_FALSE(config().helper_id.empty()) << "the approval is recorded";
        // fs::remove takes a file or an empty folder. A file named actions would survive the
        // unpairing and keep the workspace folder for the next case.
        fs::remove(actions);
        ASSERT_TRUE(helper::unpair_workspace(folder(), kShort));
    }
}

// Expiry and giving up forget the pairing; a cancel leaves it pending for its caller to forget or to
// keep for the next pair.
TEST_F(Pairing, ExpiryAndGivingUpLeaveNothingBehindACancelLeavesItPending) {
    struct Case {
        char const* name;
        std::function<void(FakeWorkspace&, helper::PendingPairing const&, std::atomic<bool>&)> act;
        helper::PairingTimings timings;
        PairingOutcome::End end;
    };
    // Being told of the expiry and running out of time both end as Expired. In the last case
    // nobody answers, so the 150 ms limit ends the wait after a handful of looks.
    Case const cases[] = {
        {"expired", [](auto& ws, auto const& p, auto&) { ws.expire_pairing(p.pairing_id); }, kFast,
         PairingOutcome::End::Expired},
        {"cancelled", [](auto&, auto const&, auto& cancel) { cancel = true; }, kFast, PairingOutcome::End::Cancelled},
        {"given up", [](auto&, auto const&, auto&) {}, {.poll = 20ms, .give_up = 150ms}, PairingOutcome::End::Expired},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto pending = start();
        // Taken before the wait, because forgetting deletes config.json. The copy still says in
        // which store the secret would be.
        helper::Config const waiting = config();
        std::atomic<bool> cancel{false};
        // Runs before the wait starts, so an expiry or a cancel is already in place at the first
        // look.
        c.act(ws, pending, cancel);
        auto outcome = helper::wait_for_pairing(pending, cancel, {}, c.timings);
        EXPECT_EQ(outcome.end, c.end);
        if (c.end == PairingOutcome::End::Cancelled) {
            EXPECT_EQ(config(), waiting);
            EXPECT_EQ(helper::read_secret(folder(), waiting).value(), pending.secret);
            helper::forget_pairing(folder());
        }
        EXPECT_FALSE(fs::exists(folder().dir));
        EXPECT_FALSE(fs::exists(home.path() / "workspaces")) << "the home is left as it was found";
        EXPECT_FALSE(helper::read_secret(folder(), waiting)) << "the kept secret is erased";
    }
}

TEST_F(Pairing, FailedLooksAreShownAndPollingGoesOn) {
    auto pending = start();
    // The next two looks get a 503; after them the fake answers from its real state again.
    ws.script("GET", kPairPath + "/" + pending.pairing_id, Scripted::detail(503, "Busy"), 2);
    std::vector<std::string> shown;
    std::atomic<bool> cancel{false};
    // Waits for the third look, so both failed answers have been given out before the approval.
    // Approving on this thread is needed because wait_for_pairing blocks the test's own.
    std::thread approver([&] {
        ws.wait_for_requests("GET", kPairPath + "/" + pending.pairing_id, 3, 60s);
        ws.approve_pairing(pending.pairing_id);
    });
    auto outcome = helper::wait_for_pairing(pending, cancel, [&](helper::PairingCheck const& look) {
        // Any look that did not fail is noted as "waiting", whatever its state.
        shown.push_back(look.state == helper::PairingCheck::State::Failed ? look.error : "waiting");
    }, kFast);
    approver.join();
    EXPECT_EQ(outcome.end, PairingOutcome::End::Approved);
    EXPECT_EQ(outcome.helper["id"], outcome.config.helper_id);
    // The third look may be answered before or after the approval, so only the two failures are
    // certain and the number of later entries is left open.
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 2),
              (std::vector<std::string>{"the workspace answered 503: Busy", "the workspace answered 503: Busy"}));
    for (auto it = shown.begin() + 2; it != shown.end(); ++it) EXPECT_EQ(*it, "waiting");
}

TEST_F(Pairing, FailedRequestsLeaveNothingBehind) {
    std::string const addr = ws.address();
    struct Case { Scripted answer; std::string error; };
    // A 404 gets a sentence of its own that points at the address, while other errors carry the
    // workspace's answer. A 200 whose body is not JSON is a failure too; there the parser's own
    // words follow, so only the start is compared.
    Case const cases[] = {
        {Scripted::detail(404, "Not here"), "No Palvenor workspace answers at " + addr + ". Check the address."},
        {Scripted::detail(500, "Broken"), "Could not start pairing with " + addr + ": the workspace answered 500: Broken"},
        {{.status = 200, .body = "<html>"}, "Could not start pairing with " + addr +
                                                ": could not reach the workspace: the answer was not JSON: "},
    };
    for (auto const& c : cases) {
        ws.script("POST", kPairPath, c.answer);
        auto r = helper::pair(home.path(), addr, std::nullopt, "personal", kShort);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
        EXPECT_FALSE(fs::exists(folder().dir));
        EXPECT_FALSE(fs::exists(home.path() / "workspaces")) << "no empty folder of workspaces stays";
    }
    // Another file in the folder keeps it; its config.json then shows no pairing.
    fs::create_directories(folder().dir);
    // Not a file of the pairing, so the failed request must not delete it, and the folder has to
    // stay with it.
    std::ofstream(folder().dir / "agent-settings.json") << "{}";
    ws.script("POST", kPairPath, Scripted::detail(404, "Not here"));
    ASSERT_FALSE(helper::pair(home.path(), addr, std::nullopt, "personal", kShort));
    EXPECT_TRUE(fs::exists(folder().dir / "agent-settings.json"));
    EXPECT_EQ(config().helper_id, "");
    // Empty and not "keychain", as it would be while a pairing waits: no secret is left anywhere.
    EXPECT_EQ(config().secret_store, "");
    EXPECT_FALSE(fs::exists(folder().dir / "secret"));

    // An address that cannot be used is refused with the words of normalize_workspace_url, passed
    // on unchanged.
    auto bad = helper::pair(home.path(), "not an address at all", std::nullopt, "personal", kShort);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, helper::normalize_workspace_url("not an address at all").error().text);
}

TEST_F(Pairing, AnExistingPairingIsKeptUnlessTheWorkspaceForgotIt) {
    auto const first = paired();
    // The refusal names the helper as the workspace knows it, so the person can find the entry to
    // remove.
    std::string const refusal = "This computer is already paired with " + ws.address() + " as " + first.name +
                                ". Unpair it from there first to pair it again.";
    auto again = helper::pair(home.path(), ws.address(), std::nullopt, "personal", kShort);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, refusal);

    // Before it refuses, pair asks the workspace whether it still knows this helper. A dropped
    // connection leaves that open, and an open answer counts as still paired: same refusal, same
    // config. Otherwise a network failure would cost a working pairing.
    ws.script("GET", std::string(FakeWorkspace::kBase) + "/self", {.status = 200, .drop = true});
    auto unreachable = helper::pair(home.path(), ws.address(), std::nullopt, "personal", kShort);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().text, refusal);
    EXPECT_EQ(config(), first);

    // Now the workspace itself says that the helper is gone, and only this lets a new pairing
    // replace the old one.
    ws.remove_helper(first.helper_id);
    // Read before the new request, which puts another secret in its place.
    auto old_secret = helper::read_secret(folder(), first).value();
    auto fresh = helper::pair(home.path(), ws.address(), std::nullopt, "personal", kShort);
    ASSERT_TRUE(fresh) << fresh.error().text;
    EXPECT_NE(fresh->secret, old_secret);
    // Back to the waiting state, with nothing of the old helper carried over.
    EXPECT_EQ(config().helper_id, "");
    EXPECT_EQ(config().name, "");
    EXPECT_EQ(config().mode, "");
}

TEST_F(Pairing, ForgettingAndRemovingSpareWhatMatters) {
    auto const done = paired();
    // Both calls are meant for pairings that were not approved. The saved helper_id makes them
    // leave the folder alone.
    helper::forget_pairing(folder());
    helper::remove_pairing_files(folder());
    EXPECT_EQ(config(), done) << "a paired folder is never touched";

    test::TempDir other_home;
    auto pending = helper::pair(other_home.path(), ws.address(), std::nullopt, "personal", kShort).value();
    // This pairing is still waiting, so the helper_id does not protect it; the person's own script
    // in actions does.
    fs::create_directories(pending.folder.dir / "actions");
    std::ofstream(pending.folder.dir / "actions" / "mine.py") << "print(1)\n";
    std::ofstream(pending.folder.dir / "status.json") << "{}";
    // One such script stops the removal as a whole: even config.json and status.json, which would
    // otherwise go, stay.
    helper::remove_pairing_files(pending.folder);
    EXPECT_TRUE(fs::exists(pending.folder.dir / "config.json"));
    EXPECT_TRUE(fs::exists(pending.folder.dir / "status.json"));
    EXPECT_TRUE(fs::exists(pending.folder.dir / "actions" / "mine.py"));
}

TEST_F(Pairing, UnpairingKeepsAFileOrALinkNamedActions) {
    test::TempDir elsewhere;
    fs::path const target = elsewhere.path() / "target.txt";
    // The target of the third case's link. It has to survive, which shows that removing an empty
    // actions folder does not reach through a link.
    fs::create_directories(elsewhere.path() / "empty");
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> make;
    };
    Case const cases[] = {
        {"a file", [](fs::path const& p) { std::ofstream(p) << "my notes"; }},
        {"a link to a file", [&](fs::path const& p) { fs::create_symlink(target, p); }},
        {"a link to an empty folder", [&](fs::path const& p) { fs::create_directory_symlink(elsewhere.path() / "empty", p); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew in each round, so the check below does not depend on what an earlier round
        // left.
        std::ofstream(target) << "my notes";
        auto const was = paired();
        fs::path const actions = folder().dir / "actions";
        fs::remove(actions);   // in place of the empty folder the pairing made
        c.make(actions);
        auto r = helper::unpair_workspace(folder(), kShort);
        ASSERT_TRUE(r) << r.error().text;
        // The result holds an optional warning; it is empty because the workspace could be told.
        EXPECT_FALSE(*r);
        std::error_code ec;
        // symlink_status looks at the entry itself. fs::exists on the plain path would follow the
        // link and report on its target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(actions, ec))) << "the entry named actions stays";
        EXPECT_EQ(read_all(target), "my notes");
        EXPECT_TRUE(fs::is_directory(elsewhere.path() / "empty"));
        // Only the first case puts a file with text of its own here; the links are checked through
        // their targets.
        if (!fs::is_symlink(actions)) {
            EXPECT_EQ(read_all(actions), "my notes");
        }
        // The folder stays, so it keeps a config.json that shows no pairing; the other files went.
        auto const left = config();
        EXPECT_EQ(left.helper_id, "");
        EXPECT_EQ(left.workspace, was.workspace);
        EXPECT_FALSE(fs::exists(folder().dir / "secret"));
        EXPECT_FALSE(fs::exists(folder().dir / "status.json"));
        // The old config still names the store that was in use, so this looks where the secret
        // was.
        EXPECT_FALSE(helper::read_secret(folder(), was));
        // For a link this removes the link and not its target. The next round can pair in the
        // folder that stayed, since its config shows no helper.
        fs::remove(actions);
    }
}

TEST_F(Pairing, Unpairing) {
    struct Case {
        char const* name;
        std::function<void(FakeWorkspace&, helper::Config const&)> before;
        bool warns;
    };
    // A workspace that has already forgotten the helper counts as told. If it cannot be reached,
    // the unpairing still succeeds and everything on this computer goes, but a warning asks the
    // person to remove the helper there.
    Case const cases[] = {
        {"told", [](auto&, auto const&) {}, false},
        {"already forgotten", [](auto& ws, auto const& c) { ws.remove_helper(c.helper_id); }, false},
        {"unreachable",
         [](auto& ws, auto const&) {
             ws.script("DELETE", std::string(FakeWorkspace::kBase) + "/self", {.status = 200, .drop = true});
         },
         true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const was = paired();
        // Each key is the workspace address, a space and the user. Only the entry of the workspace
        // being unpaired may go, so the token of other.example is still there at the end.
        std::ofstream(home.path() / "agent-tokens.json")
            << Value{{ws.address() + " user-1", "t1"}, {"https://other.example user-2", "t2"}}.dump();
        c.before(ws, was);
        // What a runner that has ended leaves: its lock beside the folder and a held file inside it.
        ASSERT_TRUE(helper::take_runner_lock(folder().dir));
        // The lock taken above was a temporary and is released by now, so only its file is left
        // for the unpairing to remove.
        std::ofstream(folder().dir / "held-1.json") << "{}";
        auto r = helper::unpair_workspace(folder(), kShort);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_FALSE(fs::exists(home.path() / "workspaces")) << "the folder of workspaces goes with its last one";
        // `r` tells whether the unpairing worked, `*r` whether it has a warning, and r->value() is
        // the warning's text.
        if (c.warns) {
            ASSERT_TRUE(*r);
            EXPECT_TRUE(r->value().starts_with("Could not tell the workspace (could not reach the workspace: ")) << **r;
            EXPECT_TRUE(r->value().ends_with("). Remove " + was.name + " under Integrations > Palvenor Helper.")) << **r;
        } else {
            EXPECT_FALSE(*r) << **r;
        }
        EXPECT_FALSE(fs::exists(folder().dir));
        EXPECT_FALSE(helper::read_secret(folder(), was));
        EXPECT_EQ(read_all(home.path() / "agent-tokens.json"), R"({"https://other.example user-2":"t2"})");
    }
    // The last round removed the folder, so there is no pairing left to end.
    auto twice = helper::unpair_workspace(folder(), kShort);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text, "This computer is not paired.");

    // A runner that still holds the lock keeps it.
    paired();
    // Kept in a variable so that the lock is still held during the unpairing.
    auto held = helper::take_runner_lock(folder().dir);
    ASSERT_TRUE(held);
    ASSERT_TRUE(helper::unpair_workspace(folder(), kShort));
    EXPECT_FALSE(fs::exists(folder().dir));
    // The lock lies beside the folder and can stay when the folder goes. If the file of a held
    // lock were deleted, another runner could create a new one under the same name and run at the
    // same time.
    EXPECT_TRUE(fs::exists(helper::runner_lock_path(folder().dir)));
}

TEST_F(Pairing, ARunnersLockHeldAcrossAnUnpairingGoesWhenTheRunnerLetsItGo) {
    // What else the home holds when the runner lets the lock go (made before the unpairing, or after
    // it), and whether the lock file and the folder of workspaces stay then.
    struct Case {
        char const* name;
        // The fixture is passed in so that a case can use its home, its folder() and paired().
        std::function<void(Pairing&)> before;
        std::function<void(Pairing&)> after;
        bool lock_stays;
        bool workspaces_stay;
    };
    auto const nothing = [](Pairing&) {};
    // Letting go removes the lock file unless the workspace is paired again by then; a folder kept
    // only for someone's actions does not count as paired. The folder of workspaces goes only when
    // nothing else is in it, so another workspace or a kept folder holds it.
    Case const cases[] = {
        {"nothing", nothing, nothing, false, false},
        {"another workspace's folder",
         [](Pairing& t) {
             fs::create_directories(t.home.path() / "workspaces" / "other");
             std::ofstream(t.home.path() / "workspaces" / "other" / "config.json") << "{}";
         },
         nothing, false, true},
        {"this folder, kept for someone's actions",
         [](Pairing& t) {
             fs::create_directories(t.folder().dir / "actions");
             std::ofstream(t.folder().dir / "actions" / "mine.py") << "print(1)\n";
         },
         nothing, false, true},
        {"a new pairing of the workspace", nothing, [](Pairing& t) { t.paired(); }, true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        paired();
        auto held = helper::take_runner_lock(folder().dir);
        ASSERT_TRUE(held) << held.error().text;
        auto const lock_path = helper::runner_lock_path(folder().dir);
        c.before(*this);
        ASSERT_TRUE(helper::unpair_workspace(folder(), kShort));
        // Checked before `after` runs, so a new pairing cannot be what put the file there.
        EXPECT_TRUE(fs::exists(lock_path)) << "removed while a runner held it";
        c.after(*this);
        // Releases the lock at a chosen moment, while the variable lives on. The tidying that the
        // next two checks look at happens in this release.
        held->reset();
        EXPECT_EQ(fs::exists(lock_path), c.lock_stays);
        EXPECT_EQ(fs::exists(home.path() / "workspaces"), c.workspaces_stay);
        if (c.lock_stays) {
            // The file that stayed must not be left locked. This lock is a temporary and is
            // released at once, so the unpairing below meets no holder.
            EXPECT_TRUE(helper::take_runner_lock(folder().dir)) << "the new pairing's runner takes it";
            ASSERT_TRUE(helper::unpair_workspace(folder(), kShort));
        }
        // The middle cases leave folders behind on purpose; the next round must start without
        // them.
        fs::remove_all(home.path() / "workspaces");
    }
}

TEST(HelperLinks, DeepLinks) {
    struct Case { char const* link; char const* result; bool ok; };
    Case const cases[] = {
        {"palvenor-helper://pair?workspace=https://Team.Example.com/x", "https://team.example.com", true},
        {"  PALVENOR-HELPER://PAIR?workspace=https%3A%2F%2Fteam.example.com  ", "https://team.example.com", true},
        {"palvenor-helper:pair?workspace=team.example.com", "https://team.example.com", true},
        {"palvenor-helper:/pair/?workspace=https://team.example.com:8443", "https://team.example.com:8443", true},
        {"palvenor-helper:?workspace=https://team.example.com", "https://team.example.com", true},
        {"palvenor-helper://?workspace=https://a.example.com&workspace=https://b.example.com", "https://a.example.com", true},
        {"palvenor-helper://open?workspace=https://a.example.com",
         "Palvenor Helper does not know what palvenor-helper://open?workspace=https://a.example.com asks for", false},
        {"palvenor-helper://pair", "palvenor-helper://pair names no workspace", false},
        {"palvenor-helper://pair?workspace=%20%20", "palvenor-helper://pair?workspace=%20%20 names no workspace", false},
        {"https://pair?workspace=https://a.example.com",
         "https://pair?workspace=https://a.example.com is not a Palvenor Helper link", false},
        {"not a link", "not a link is not a Palvenor Helper link", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.link);
        auto r = helper::parse_deep_link(c.link);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().text);
        // `result` is the address for a link that parses and the full error text for one that does
        // not.
        EXPECT_EQ(r ? *r : r.error().text, c.result);
    }
}

TEST(HelperLinks, IsHelperLink) {
    struct Case { char const* text; bool yes; };
    // A plain test for the lowercase scheme with its colon at the very start. It is stricter than
    // parse_deep_link, which also takes capitals and leading spaces, and it says nothing about
    // whether the rest of the link can be used.
    Case const cases[] = {
        {"palvenor-helper:", true},
        {"palvenor-helper://pair?workspace=x", true},
        {"palvenor-helper", false},
        {"PALVENOR-HELPER://pair", false},
        {" palvenor-helper:", false},
        {"--hidden", false},
    };
    for (auto const& c : cases) EXPECT_EQ(helper::is_helper_link(c.text), c.yes) << c.text;
}
}  // namespace
