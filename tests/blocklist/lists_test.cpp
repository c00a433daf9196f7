// Block lists without a firewall: the formats of public lists, the cut
// around what must stay reachable, and the refresh thread against a
// firewall that records what it is given.
#include "blocklist/lists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "blocklist/netlist.h"
#include "support/support.h"

using blocklist::Parsed;
using testsupport::writeFile;

namespace {

// The text must be a valid network, as the result is used without a check.
common::Network net(const std::string& text) { return *common::parseNetwork(text); }

std::vector<std::string> texts(const std::vector<common::Network>& networks) {
  std::vector<std::string> v;
  for (const common::Network& n : networks) v.push_back(common::networkText(n));
  return v;
}

TEST(ParseList, FormatsOfThePublicLists) {
  const Parsed p = blocklist::parseList(
      "; Spamhaus DROP List 2026/01/01\n"
      "1.10.16.0/20 ; SBL256894\n"
      "# FireHOL\n"
      "5.8.37.0/24\r\n"
      "\t203.0.113.7\t# a host, tab-separated\n"
      "2001:db8:100::/40 ; SBL1\n"
      "::ffff:198.51.100.9\n"
      "192.0.2.77/24 trailing words\n"
      "192.0.2.1,comma separated\n"
      "\n"
      "   \n");
  EXPECT_EQ(texts([&] {
              std::vector<common::Network> v;
              for (const blocklist::Entry& e : p.entries) v.push_back(e.net);
              return v;
            }()),
            (std::vector<std::string>{"1.10.16.0/20", "5.8.37.0/24", "203.0.113.7/32",
                                      "2001:db8:100::/40", "198.51.100.9/32", "192.0.2.0/24",
                                      "192.0.2.1/32"}));
  EXPECT_EQ(p.entries[1].line, 4u);
  // Comments and blank lines are not junk; counting them as skipped would make a well commented
  // list look malformed.
  EXPECT_EQ(p.skipped, 0u);
  EXPECT_TRUE(p.refused.empty());
}

TEST(ParseList, JunkIsSkippedAndCountedWideNetworksRefused) {
  const Parsed p = blocklist::parseList(
      "<html><body>\n"
      "010.1.1.1\n"    // octal-looking
      "1.2.3.4/33\n"   // no such prefix
      "1.2.3.0/024\n"  // leading zero
      "1.2.3.4-1.2.3.9\n"
      "example.com\n"
      "2001:db8::/129\n"
      "fe80::1%eth0\n"
      "0.0.0.0/0\n"
      "0.0.0.0/1\n"
      "10.0.0.0/7\n"
      "::/0\n"
      "2000::/3\n"
      "10.0.0.0/8\n"  // the widest taken
      "2001::/16\n");
  // The first eight lines do not parse as a network. The five after them do, but are too wide, and
  // are kept apart in refused: for IPv4 a /7 is refused and a /8 taken.
  EXPECT_EQ(p.skipped, 8u);
  EXPECT_EQ(p.refused.size(), 5u);
  ASSERT_EQ(p.entries.size(), 2u);
  // Malformed weighs junk against entries: 8 skipped lines to 2 entries is no list, 1 to 2 still
  // is. A list with neither, such as one of comments alone, is valid and empty.
  EXPECT_TRUE(blocklist::malformed(p));
  EXPECT_FALSE(blocklist::malformed(blocklist::parseList("junk\n1.2.3.4\n5.6.7.8\n")));
  EXPECT_FALSE(blocklist::malformed(blocklist::parseList("# only comments\n\n")));
}

TEST(CutOut, KeptNetworksStayOutOfTheList) {
  const std::vector<blocklist::Keep> keep = {{net("127.0.0.0/8"), "loopback"},
                                             {net("192.168.1.5/32"), "a host address"},
                                             {net("2001:db8:1::/48"), "a trusted network"}};
  const std::vector<blocklist::Entry> entries = {
      {net("127.0.0.1/32"), 1},      {net("126.0.0.0/7"), 2},   {net("192.168.0.0/16"), 3},
      {net("2001:db8:1:2::/64"), 4}, {net("2001:db8::/32"), 5}, {net("203.0.113.0/24"), 6}};
  blocklist::CutResult cut = blocklist::cutOut(entries, keep);
  ASSERT_EQ(cut.cuts.size(), 5u);
  EXPECT_TRUE(cut.cuts[0].dropped);
  EXPECT_EQ(cut.cuts[0].what, "loopback");
  EXPECT_FALSE(cut.cuts[1].dropped);
  EXPECT_TRUE(cut.cuts[3].dropped);
  const auto covered = [&](const std::string& address) {
    for (const common::Network& n : cut.networks)
      if (common::contains(n, address)) return true;
    return false;
  };
  for (const char* kept :
       {"127.0.0.1", "127.255.255.255", "192.168.1.5", "2001:db8:1::1", "2001:db8:1:ffff::1"})
    EXPECT_FALSE(covered(kept)) << kept;
  for (const char* listed :
       {"126.0.0.1", "126.255.255.255", "192.168.1.4", "192.168.1.6", "192.168.0.1",
        "192.168.255.255", "2001:db8:2::1", "2001:db8::1", "203.0.113.200"})
    EXPECT_TRUE(covered(listed)) << listed;
  // A /16 around one address is sixteen networks, from /17 to /32.
  size_t around = 0;
  for (const common::Network& n : cut.networks) around += common::overlap(n, net("192.168.0.0/16"));
  EXPECT_EQ(around, 16u);
}

TEST(Normalise, LeavesNeitherRepeatsNorNetworksInsideOthers) {
  std::vector<common::Network> v = {
      net("10.1.0.0/16"),    net("192.0.2.0/24"),  net("10.0.0.0/8"),      net("192.0.2.0/24"),
      net("192.0.2.128/25"), net("2001:db8::/32"), net("2001:db8:1::/48"), net("198.51.100.0/24")};
  blocklist::normalise(v);
  EXPECT_EQ(texts(v), (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24", "198.51.100.0/24",
                                                "2001:db8::/32"}));
}

// ---------------------------------------------------------------------------
// The refresh thread.

struct Recorder {
  // Guards sets, removed and watch, which the refresh thread writes while the test reads them. The
  // two atomics are used without it.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> sets;  // "NAME/4" -> networks
  std::vector<std::string> removed;
  std::map<std::string, bool> watch;  // by name, as last given
  std::atomic<bool> fail{false};
  std::atomic<int> calls{0};
  std::vector<std::string> get(const std::string& key) {
    std::lock_guard<std::mutex> hold(mu);
    // Gives a copy made under the lock. A name that was never set reads as an empty list, just as
    // an emptied set does.
    return sets[key];
  }
};

// A Lists object wired to a recording firewall, a clock moved by hand and a log that keeps its
// warnings. Its callbacks point back into this object, so lists is declared last: it is destroyed
// first, while the recorder, logger and clock still exist.
struct Fixture {
  testsupport::TempDir dir;
  Recorder fw;
  logging::Logger logger;
  std::vector<std::string> warns;
  std::mutex warnMu;
  std::atomic<int64_t> clock{1000000};
  std::unique_ptr<blocklist::Lists> lists;

  Fixture() {
    logger.sink = [this](std::string_view line) {
      // Log lines can come from the refresh thread, so the list of warnings has its own lock.
      std::lock_guard<std::mutex> hold(warnMu);
      if (line.find("WARN") != std::string::npos) warns.emplace_back(line);
    };
    start();
  }
  void start() {
    blocklist::Env env;
    env.replace = [this](const std::string& name, bool v6,
                         const std::vector<common::Network>& networks, bool watch) {
      // Counted before the refusal, so calls means attempts. A refused call returns before sets is
      // touched, as a real firewall step that failed would leave the old networks in force.
      ++fw.calls;
      if (fw.fail) return common::Status::failure("nft says no");
      std::lock_guard<std::mutex> hold(fw.mu);
      fw.sets[name + (v6 ? "/6" : "/4")] = texts(networks);
      fw.watch[name] = watch;
      return common::Status::success();
    };
    env.remove = [this](const std::string& name) {
      std::lock_guard<std::mutex> hold(fw.mu);
      fw.removed.push_back(name);
      return common::Status::success();
    };
    env.keeps = [] {
      // Just the host's address. Loopback is not named here, yet the first test below expects it
      // to be cut as well, so that one does not come from this callback.
      return std::vector<blocklist::Keep>{{net("203.0.113.9/32"), "a host address"}};
    };
    env.copyDir = dir.file("copies");
    env.logger = &logger;
    env.now = [this] { return clock.load(); };
    lists = std::make_unique<blocklist::Lists>(std::move(env));
  }
  conf::BlockList list(const std::string& name, const std::string& source) {
    conf::BlockList l;
    l.Name = name;
    l.Source = source;
    l.Refresh = 3600;
    return l;
  }
  blocklist::Status status(size_t i = 0) { return lists->status().at(i); }
  // Moves the clock past the next refresh and waits for it.
  bool refreshAgain(size_t i = 0) {
    // The total is read before the clock moves; read afterwards, it could already include the new
    // refresh, and the wait would run out.
    const int64_t before = status(i).refreshes + status(i).failures;
    // One second more than the interval set in list(): a list loaded at 1000000 is due at 1003600,
    // and the clock goes to 1003601. The failure test relies on this step also passing the shorter
    // wait after a failure.
    clock += 3601;
    return testsupport::waitUntil([&] {
      lists->wake();
      return status(i).refreshes + status(i).failures > before;
    });
  }
  size_t warnCount() {
    std::lock_guard<std::mutex> hold(warnMu);
    return warns.size();
  }
};

TEST(Lists, FileListIsLoadedCutAndRefreshedWhenItChanges) {
  Fixture f;
  const std::string file = f.dir.file("drop.txt");
  writeFile(file, "192.0.2.0/24 ; one\n2001:db8:5::/48\n203.0.113.0/24\njunk\n127.0.0.0/8\n");
  f.lists->apply({f.list("drop", file)});
  ASSERT_TRUE(f.lists->settled(std::chrono::seconds(20)));
  blocklist::Status s = f.status();
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.skipped, 1u);
  EXPECT_EQ(s.cut, 2u);  // loopback dropped, the host's address cut out
  EXPECT_EQ(f.fw.get("drop/6"), (std::vector<std::string>{"2001:db8:5::/48"}));
  const std::vector<std::string> v4 = f.fw.get("drop/4");
  EXPECT_EQ(v4.front(), "192.0.2.0/24");
  EXPECT_EQ(v4.size(), 1u + 8u);  // 203.0.113.0/24 around .9
  EXPECT_EQ(s.entries, v4.size() + 1);
  EXPECT_EQ(f.warnCount(), 2u);
  EXPECT_EQ(s.nextRefresh, s.lastRefresh + 3600);
  ASSERT_EQ(f.lists->holding("192.0.2.55").size(), 1u);
  EXPECT_EQ(f.lists->holding("192.0.2.55")[0].network, "192.0.2.0/24");
  EXPECT_TRUE(f.lists->holding("198.51.100.1").empty());

  // Unchanged: no firewall step. Changed: the new content, IPv6 emptied.
  const int calls = f.fw.calls;
  ASSERT_TRUE(f.refreshAgain());
  EXPECT_EQ(f.fw.calls, calls);
  writeFile(file, "198.51.100.0/24\n");
  ASSERT_TRUE(f.refreshAgain());
  EXPECT_EQ(f.fw.get("drop/4"), (std::vector<std::string>{"198.51.100.0/24"}));
  // The new content has no IPv6 network, so that set must be replaced by an empty one; skipping
  // the family would leave 2001:db8:5::/48 blocked.
  EXPECT_TRUE(f.fw.get("drop/6").empty());
  EXPECT_EQ(f.status().lastChange, f.clock.load());
}

TEST(Lists, AFailingRefreshKeepsTheListInForceWithOneWarn) {
  Fixture f;
  const std::string file = f.dir.file("drop.txt");
  writeFile(file, "192.0.2.0/24\n");
  f.lists->apply({f.list("drop", file)});
  ASSERT_TRUE(f.lists->settled(std::chrono::seconds(20)));
  // The cases run in order on the same list, so each starts from the failure before it. Their
  // error texts differ, and each brings one new warning while the first good content stays in the
  // set.
  struct Case {
    const char* what;
    std::function<void()> breakIt;
    std::string error;
  } cases[] = {
      {"missing file", [&] { std::remove(file.c_str()); }, "cannot read"},
      {"error page", [&] { writeFile(file, "<html>\n<b>Service unavailable</b>\n</html>\n"); },
       "not a list"},
      {"firewall refuses",
       [&] {
         writeFile(file, "198.51.100.0/24\n");
         f.fw.fail = true;
       },
       "firewall: nft says no"},
  };
  for (const Case& c : cases) {
    // Changes only what the next refresh will meet. The clock stands still until refreshAgain(),
    // so no refresh is due between this step and the two counts taken below it.
    c.breakIt();
    const size_t warns = f.warnCount();
    const int64_t failures = f.status().failures;
    ASSERT_TRUE(f.refreshAgain()) << c.what;
    const blocklist::Status s = f.status();
    EXPECT_NE(s.error.find(c.error), std::string::npos) << c.what << ": " << s.error;
    EXPECT_EQ(s.failures, failures + 1) << c.what;
    EXPECT_EQ(f.warnCount(), warns + 1) << c.what;
    EXPECT_EQ(f.fw.get("drop/4"), (std::vector<std::string>{"192.0.2.0/24"})) << c.what;
    // A failure is tried again after kRetryAfter and not after the list's own interval of 3600
    // seconds.
    EXPECT_EQ(s.nextRefresh, f.clock.load() + blocklist::kRetryAfter) << c.what;
  }
  f.fw.fail = false;
  // The file has not changed since the firewall refused it. The refused content must therefore not
  // be remembered as in force, or this refresh would find nothing new and never hand it over.
  ASSERT_TRUE(f.refreshAgain());
  EXPECT_EQ(f.status().error, "");
  EXPECT_EQ(f.fw.get("drop/4"), (std::vector<std::string>{"198.51.100.0/24"}));
}

// A restart without network: the copy kept by the last good download is in
// force before the (failing) fetch.
TEST(Lists, TheLastGoodCopyBlocksWhileTheSourceIsUnreachable) {
  Fixture f;
  // Stands in for an earlier run: a body with the two validators that a later conditional request
  // needs. They must be read back exactly, the quotes inside the etag included.
  ASSERT_TRUE(blocklist::writeCopy(f.dir.file("copies"), "drop",
                                   {"192.0.2.0/24\n", "\"v1\"", "Thu, 01 Jan 2026 00:00:00 GMT"})
                  .ok());
  std::optional<blocklist::Copy> back = blocklist::readCopy(f.dir.file("copies"), "drop");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->etag, "\"v1\"");
  EXPECT_EQ(back->lastModified, "Thu, 01 Jan 2026 00:00:00 GMT");
  f.lists->apply({f.list("drop", "http://127.0.0.1:1/drop.txt")});
  // Settled also holds after a failed first fetch, so the error and the networks from the copy can
  // be checked together.
  ASSERT_TRUE(f.lists->settled(std::chrono::seconds(30)));
  EXPECT_EQ(f.fw.get("drop/4"), (std::vector<std::string>{"192.0.2.0/24"}));
  EXPECT_NE(f.status().error, "");
  EXPECT_EQ(f.status().entries, 1u);
}

TEST(Lists, ApplyAddsChangesAndRemovesLists) {
  Fixture f;
  const std::string a = f.dir.file("a.txt"), b = f.dir.file("b.txt");
  writeFile(a, "192.0.2.0/24\n");
  writeFile(b, "198.51.100.0/24\n");
  f.lists->apply({f.list("a", a)});
  ASSERT_TRUE(f.lists->settled(std::chrono::seconds(20)));
  // The list named a keeps its name and gets another file, so its set must take the new content
  // without being removed first. The status order follows the latest apply, which puts b in front.
  f.lists->apply({f.list("b", b), f.list("a", b)});  // b added, a's source changed
  ASSERT_TRUE(f.lists->settled(std::chrono::seconds(20)));
  EXPECT_EQ(f.fw.get("a/4"), (std::vector<std::string>{"198.51.100.0/24"}));
  EXPECT_EQ(f.fw.get("b/4"), (std::vector<std::string>{"198.51.100.0/24"}));
  EXPECT_EQ(f.lists->status().at(0).name, "b");
  // Watching instead: the networks in force again, even with the source gone.
  std::remove(b.c_str());
  conf::BlockList watched = f.list("b", b);
  watched.Watch = true;
  f.lists->apply({watched, f.list("a", b)});
  // A change of mode alone hands the set over again with the new watch flag. The file is already
  // gone, so the networks can only be the ones held from before.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    std::lock_guard<std::mutex> hold(f.fw.mu);
    return f.fw.watch["b"];
  }));
  EXPECT_EQ(f.fw.get("b/4"), (std::vector<std::string>{"198.51.100.0/24"}));
  f.lists->apply({f.list("b", b)});
  ASSERT_TRUE(testsupport::waitUntil([&] {
    std::lock_guard<std::mutex> hold(f.fw.mu);
    // Exactly one removal: a, which the last apply no longer names. The earlier changes of source
    // and mode must not have removed anything on the way.
    return f.fw.removed == std::vector<std::string>{"a"};
  }));
  EXPECT_EQ(f.lists->status().size(), 1u);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// <blocklists> in config.xml and its drop-ins.

struct ConfigDir {
  testsupport::TempDir dir;
  // Writes the smallest directory these tests load: two empty trusted files and a config with one
  // disabled honeypot rule around the given lists. Files added under conf.d afterwards count, as
  // load() reads the directory when it is called.
  explicit ConfigDir(const std::string& lists) {
    writeFile(dir.file("trusted-ip.txt"), "");
    writeFile(dir.file("trusted-dns.txt"), "");
    writeFile(dir.file("config.xml"),
              "<config><honeypot><honeypotrule><name>hp</name><bind>:2323</bind>"
              "<enable>false</enable></honeypotrule></honeypot><blocklists>" +
                  lists + "</blocklists></config>");
  }
  conf::Loaded load() { return conf::load(dir.path); }
};

std::string list(const std::string& inner) { return "<blocklist>" + inner + "</blocklist>"; }

TEST(BlockListConfig, ListsAreReadCheckedAndLaidOverByDropIns) {
  ConfigDir c(list("<name> drop </name><source>https://lists.example/drop.txt</source>") +
              list("<name>own</name><source>/etc/ulvo/own.txt</source><refresh>600</refresh>"
                   "<mode>watch</mode>"));
  ASSERT_EQ(mkdir(c.dir.file("conf.d").c_str(), 0755), 0);
  // A drop-in meets the main file by list name: for "own" it gives just a new refresh, so source
  // and watch mode stay as they were, while "more" is new and goes to the end.
  writeFile(c.dir.file("conf.d/lists.xml"),
            "<config><blocklists>" + list("<name>own</name><refresh>3600</refresh>") +
                list("<name>more</name><source>/etc/ulvo/more.txt</source>") +
                "</blocklists></config>");
  conf::Loaded loaded = c.load();
  ASSERT_TRUE(loaded.config.ok()) << loaded.config.error();
  const std::vector<conf::BlockList>& lists = loaded.config.value().BlockLists;
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].Name, "drop");  // blanks around it do not count
  // This list gives no refresh, so the interval is asked through listRefresh(), which supplies the
  // default.
  EXPECT_EQ(conf::listRefresh(lists[0]), conf::kDefaultListRefresh);
  EXPECT_EQ(lists[1].Refresh, 3600);
  EXPECT_TRUE(lists[1].Watch);
  EXPECT_EQ(lists[1].Source, "/etc/ulvo/own.txt");
  EXPECT_EQ(lists[2].AddedBy, "conf.d/lists.xml");
  EXPECT_FALSE(lists[2].Watch);
  EXPECT_TRUE(loaded.unknown.empty());

  // A daemon that only watches has every list watch.
  writeFile(c.dir.file("conf.d/watch.xml"),
            "<config><settings><block><mode>watch</mode></block></settings></config>");
  conf::Loaded watching = c.load();
  ASSERT_TRUE(watching.config.ok()) << watching.config.error();
  // Includes "more", which the load before this drop-in showed as blocking.
  for (const conf::BlockList& l : watching.config.value().BlockLists)
    EXPECT_TRUE(l.Watch) << l.Name;
}

TEST(BlockListConfig, BadListsStopTheLoad) {
  // One broken rule per case, close to the limit where there is one: a name of 21 characters
  // against 20, a refresh of 59 seconds against 60. Relative paths are refused for both source and
  // ca.
  const struct {
    std::string lists;
    std::string error;
  } cases[] = {
      {list("<source>/x</source>"), "a name is 1 to 20"},
      {list("<name>a b</name><source>/x</source>"), "a name is 1 to 20"},
      {list("<name>twenty-one-characters</name><source>/x</source>"), "a name is 1 to 20"},
      {list("<name>x</name><source>/x</source>") + list("<name>x</name><source>/y</source>"),
       "Block list \"x\" given twice"},
      {list("<name>x</name>"), "<source> must be"},
      {list("<name>x</name><source>lists/x.txt</source>"), "<source> must be"},
      {list("<name>x</name><source>ftp://example/x</source>"), "<source> must be"},
      {list("<name>x</name><source>/x</source><refresh>59</refresh>"), "at least 60 seconds"},
      {list("<name>x</name><source>/x</source><refresh>-1</refresh>"), "at least 60 seconds"},
      {list("<name>x</name><source>https://e/x</source><ca>ca.pem</ca>"), "<ca> must be"},
      {list("<name>x</name><source>/x</source><mode>true</mode>"), "<mode> must be block or watch"},
  };
  for (const auto& c : cases) {
    // The temporary directory lives until the end of this statement, so the load is done before it
    // goes.
    conf::Loaded loaded = ConfigDir(c.lists).load();
    ASSERT_FALSE(loaded.config.ok()) << c.lists;
    EXPECT_NE(loaded.config.error().find(c.error), std::string::npos) << loaded.config.error();
    // The text must also begin this way, so that the reader learns which part of the configuration
    // is wrong.
    EXPECT_EQ(loaded.config.error().rfind("Invalid configuration. Block list ", 0), 0u);
  }
}

}  // namespace
