// ctest-label: wire
// The fake records API must speak the dialect the real PocketBase JavaScript SDK speaks: the SDK lists,
// creates, updates, batch-writes and subscribes against it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/records.h"
#include "platform/files.h"
#include "platform/process.h"
#include "test_support/temp_dir.h"

using namespace palvenor;
using namespace std::chrono_literals;
using json::Value;

namespace PALVENOR_TEST_UNIT {

// Node 20 has no EventSource; the SDK needs one. This small one reads the stream with node's http.
char const* const kScript = R"JS(
const http = require('http');
class EventSource {
  constructor(url) {
    this.listeners = {}; this.onerror = null;
    this.req = http.get(url, { headers: { Accept: 'text/event-stream' } }, (res) => {
      if (res.statusCode !== 200) { this.fail(new Error('status ' + res.statusCode)); return; }
      let buf = ''; let ev = { event: 'message', data: [], id: '' };
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        buf += chunk; let i;
        while ((i = buf.indexOf('\n')) >= 0) {
          const line = buf.slice(0, i).replace(/\r$/, ''); buf = buf.slice(i + 1);
          if (line === '') {
            if (ev.data.length) this.dispatch(ev);
            ev = { event: 'message', data: [], id: ev.id }; continue;
          }
          if (line.startsWith(':')) continue;
          const c = line.indexOf(':');
          const f = c < 0 ? line : line.slice(0, c);
          let v = c < 0 ? '' : line.slice(c + 1); if (v.startsWith(' ')) v = v.slice(1);
          if (f === 'data') ev.data.push(v); else if (f === 'event') ev.event = v; else if (f === 'id') ev.id = v;
        }
      });
      res.on('end', () => this.fail(new Error('closed')));
    });
    this.req.on('error', (e) => this.fail(e));
  }
  fail(e) { if (this.onerror) this.onerror(e); }
  dispatch(ev) {
    const e = { type: ev.event, data: ev.data.join('\n'), lastEventId: ev.id };
    for (const fn of (this.listeners[ev.event] || [])) fn(e);
  }
  addEventListener(n, fn) { (this.listeners[n] = this.listeners[n] || []).push(fn); }
  removeEventListener(n, fn) { this.listeners[n] = (this.listeners[n] || []).filter((f) => f !== fn); }
  close() { this.onerror = null; this.req.destroy(); }
}
global.EventSource = EventSource;

const sdk = require(process.env.PB_SDK);
const PocketBase = sdk.default || sdk;
const pb = new PocketBase(process.env.PB_URL);
pb.autoCancellation(false);
pb.authStore.save(process.env.PB_TOKEN, { id: 'user-1', collectionName: 'users' });
(async () => {
  const out = {};
  out.list = await pb.collection('notes').getList(1, 2, { filter: "n >= 2 && title != 'it\\'s'", sort: '-n', skipTotal: true, fields: 'id,title,n' });
  out.first = await pb.collection('notes').getFirstListItem('n = 1');
  out.created = await pb.collection('notes').create({ title: 'new', n: 9 });
  const events = [];
  await pb.collection('notes').subscribe('*', (e) => events.push(e));
  await pb.collection('notes').update(out.created.id, { title: 'changed' });
  for (let i = 0; i < 250 && events.length < 1; i++) await new Promise((r) => setTimeout(r, 20));
  out.events = events;
  out.all = (await pb.collection('notes').getFullList({ batch: 2, sort: 'n' })).map((r) => r.n);
  const batch = pb.createBatch();
  batch.collection('notes').create({ title: 'b', n: 10 });
  batch.collection('notes').update(out.created.id, { n: 11 });
  out.batch = await batch.send();
  try { await pb.collection('notes').getOne('nope'); } catch (e) { out.missing = { status: e.status, message: e.message }; }
  await pb.collection('notes').delete(out.created.id);
  await pb.collection('notes').unsubscribe();
  console.log(JSON.stringify(out));
  process.exit(0);
})().catch((e) => { console.error(String((e && e.stack) || e), JSON.stringify((e && e.response) || {})); process.exit(1); });
)JS";


// Seeds the fake, runs the script above under node, and reads back the one JSON object it prints.
// The checks then cover both ends: what the SDK made of the answers, and what the fake logged of
// its requests.
TEST(RecordsFakeDialect, TheSdkListsCreatesAndSubscribes) {
    fakes::RecordsApi api;
    api.start();
    // The script's filter, n >= 2 and a title other than "it's", matches 2, 3 and 4. Sorted by -n
    // with a page size of 2, that gives 4 and then 3.
    for (int n : {1, 2, 3, 4}) api.put("notes", Value{{"title", fmt::format("t{}", n)}, {"n", n}});
    std::string const token = api.mint_token("user-1", 3600s);

    test::TempDir dir;
    auto script = dir.path() / "sdk.js";
    ASSERT_TRUE(platform::write_private_file(script, kScript));
    // Starts from this process's own environment, so that node is still found through PATH.
    auto env = platform::current_environment();
    // An absolute path is needed: the script lies in a temporary folder, from where require would
    // not find a package under tests/node_modules.
    platform::env_set(env, "PB_SDK", std::string(PALVENOR_SOURCE_DIR) + "/tests/node_modules/pocketbase");
    platform::env_set(env, "PB_URL", api.base_url());
    platform::env_set(env, "PB_TOKEN", token);
    // The script waits at most 250 times 20 ms, about 5 s, for its event, so a missing event shows
    // up as a failed check below and not as this 30 s limit.
    auto run = platform::run({.argv = {"node", script.string()}, .env = env}, "", 30s);
    ASSERT_TRUE(run) << run.error().text;
    // The script exits with 1 on any uncaught error. The requests the fake saw are printed with
    // it, each body cut to 300 bytes, since the cause may lie on either side.
    if (!run->status.success()) {
        std::string seen;
        for (auto const& r : api.log()) seen += r.method + " " + r.path + "?" + r.query + " " + r.body.substr(0, 300) + "\n";
        FAIL() << run->err << run->out << "\nrequests:\n" << seen;
    }
    // This relies on standard output holding nothing but the script's single console.log line.
    auto out = Value::parse(run->out);

    auto const& items = out["list"]["items"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["n"], 4);
    EXPECT_EQ(items[1]["n"], 3);
    EXPECT_EQ(items[0].size(), 3u) << "only the fields asked for";
    // With skipTotal the server does not count the matches and reports -1 in place of a total.
    EXPECT_EQ(out["list"]["totalItems"], -1);
    EXPECT_EQ(out["first"]["n"], 1);
    EXPECT_EQ(out["created"]["title"], "new");
    ASSERT_GE(out["events"].size(), 1u);  // the later writes may follow it
    // The subscription starts after the create, so the update is the first change it can report.
    EXPECT_EQ(out["events"][0]["action"], "update");
    EXPECT_EQ(out["events"][0]["record"]["title"], "changed");
    // Read in pages of 2, so the five records take several requests that have to join without gaps
    // or repeats. The list is taken before the batch, which is why the created record still has 9
    // and there is no 10.
    EXPECT_EQ(out["all"], Value::parse("[1,2,3,4,9]"));
    ASSERT_EQ(out["batch"].size(), 2u);
    EXPECT_EQ(out["batch"][0]["body"]["n"], 10);
    // Batch answers come in the order the requests were added: the create first, then the update
    // that turns 9 into 11.
    EXPECT_EQ(out["batch"][1]["body"]["n"], 11);
    EXPECT_EQ(out["missing"]["status"], 404);
    EXPECT_EQ(out["missing"]["message"], "The requested resource wasn't found.");

    // What the SDK sent is what the records client sends.
    auto list = api.log_of("GET", "/api/collections/notes/records").front();
    // The token is sent bare, with no "Bearer" in front.
    EXPECT_EQ(list.header("Authorization"), token);
    EXPECT_NE(list.query.find("skipTotal=true"), std::string::npos) << list.query;
    auto subscribe = api.log_of("POST", "/api/realtime");
    // Checked first because front() on an empty list is undefined.
    ASSERT_FALSE(subscribe.empty());
    auto body = Value::parse(subscribe.front().body);
    // Subscribing to '*' on a collection goes over the wire as the collection name, a slash and
    // the star.
    EXPECT_EQ(body["subscriptions"], Value::parse(R"(["notes/*"])"));
    // The server hands out the client id over the event stream, so a string here shows that the
    // stream was open before the subscription was sent.
    EXPECT_TRUE(body["clientId"].is_string());
    EXPECT_EQ(api.records("notes").size(), 5u) << "4 + created + batch - deleted";
}
}  // namespace
