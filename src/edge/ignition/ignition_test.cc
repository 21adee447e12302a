/*
 * Renders site-node Ignition documents and compares them byte for byte, then damages inputs and
 * documents to pin the exact refusal texts. Each test starts from a valid relay or gateway input
 * and changes one thing, so an error can only come from that change. Render's output is also the
 * starting point for the Check tests, which therefore hold the two functions to the same format.
 * The last test runs the same check through the executable and looks at its exit code and output
 * streams.
 */
#include "edge/ignition/ignition.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json.h"

namespace korvel::edge::ignition {
namespace {

// The registry carries a port, so every test that renders this image also shows that a colon
// before the last slash isn't taken for a tag. The digest is 64 lower-case hex digits; the "upper
// hex" case below shows that capitals are refused.
const std::string kImage = "registry.example:5000/korvel/node@sha256:" + std::string(64, 'a');
// Repository and digest both differ from kImage, so a unit file that got the wrong one of the two
// images fails the byte comparison.
const std::string kNat = "registry.example/korvel/nat64@sha256:" + std::string(64, 'b');

// A complete relay input that Render accepts as it stands. It leaves site, lan_iface and
// nat64_image unset, because a relay with a site or a NAT64 image is refused.
Input Relay() {
  return Input{.params = {.control_url = "https://control.example",
                          .controller_id = "ctl_1",
                          .org = "org_1",
                          .anchor = "kanchor",
                          .kind = "relay",
                          .name = "relay-1"},
               .Code = "INFRA-CODE-1",
               .Image = kImage,
               .window = {.Day = "Tue", .Start = "03:00", .LengthMinutes = 60}};
}

// Builds on Relay(), so code, image and window are the same for both kinds. The flag decides
// whether nat64_image is set, which raises the rendered files from six to nine.
Input Gateway(bool nat64) {
  Input in = Relay();
  in.params.kind = "gateway";
  in.params.name = "gw-1";
  in.params.site = "site_1";
  in.params.lan_iface = "eth1";
  if (nat64) in.params.nat64_image = kNat;
  return in;
}

// path -> (mode, decoded content), in document order.
std::vector<std::tuple<std::string, int64_t, std::string>> Files(const std::string& doc) {
  std::vector<std::tuple<std::string, int64_t, std::string>> out;
  boost::json::value v = boost::json::parse(doc);
  // The at() and as_...() accessors throw when a member is absent or of another kind, so a
  // document of the wrong shape fails the test instead of giving a shorter list.
  for (const auto& f : v.at("storage").at("files").as_array()) {
    std::string src(f.at("contents").at("source").as_string());
    std::string decoded;
    // Decoding starts at 6, the length of the "data:," prefix. For "%0A" the two digits after the
    // sign become byte 10, a newline; i then moves by 2 here and by 1 in the loop header, which
    // passes all three characters.
    for (size_t i = 6; i < src.size(); ++i) {
      if (src[i] == '%') {
        decoded += static_cast<char>(std::stoi(src.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += src[i];
      }
    }
    // The overwrite flag is checked here because the returned tuples don't carry it. EXPECT lets
    // the loop go on, so the caller can still compare the whole list.
    EXPECT_TRUE(f.at("overwrite").as_bool());
    out.emplace_back(std::string(f.at("path").as_string()), f.at("mode").as_int64(), decoded);
  }
  return out;
}

TEST(Windows, ValidAndOverlap) {
  // The Sunday window runs from 23:30 to Monday 00:30 and so reaches into the Monday one across
  // the end of the week. The other two touch at 04:00 without sharing a minute, which doesn't
  // count as an overlap.
  Window sun{"Sun", "23:30", 60}, mon{"Mon", "00:00", 30}, m3{"Mon", "03:00", 60},
      m4{"Mon", "04:00", 60};
  // Both directions are asked because the answer mustn't depend on which window is the receiver.
  EXPECT_TRUE(sun.Overlaps(mon));
  EXPECT_TRUE(mon.Overlaps(sun));
  EXPECT_FALSE(m3.Overlaps(m4));
  EXPECT_FALSE(m4.Overlaps(m3));
  // Both ends of the length range, 30 and 240 minutes, are still valid.
  for (Window w : {Window{"Mon", "03:00", 30}, Window{"Mon", "03:00", 240}}) EXPECT_TRUE(w.Valid());
  // Each window breaks a single rule: one minute too short, one too long, a lower-case day, a day
  // written out, hour 24, and an hour without its leading zero.
  for (Window w :
       {Window{"Mon", "03:00", 29}, Window{"Mon", "03:00", 241}, Window{"mon", "03:00", 60},
        Window{"Monday", "03:00", 60}, Window{"Mon", "24:00", 60}, Window{"Mon", "3:00", 60}})
    EXPECT_FALSE(w.Valid()) << w.Day << " " << w.Start << " " << w.LengthMinutes;
  EXPECT_EQ(Window({"Tue", "25:00", 60}).Valid().error().text(),
            "ignition: window {Day:Tue Start:25:00 LengthMinutes:60} (a day Mon..Sun, HH:MM, "
            "30-240 minutes)");
}

TEST(RenderDoc, RelayByteExact) {
  Result<std::string> doc = Render(Relay());
  // ASSERT ends the test here on a refusal; the lines below dereference doc, which needs a value.
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_FALSE(doc->ends_with("\n"));
  // Files() parses the JSON and so can't see its layout. This prefix pins the two-space
  // indentation and the order of the first members.
  EXPECT_TRUE(
      doc->starts_with("{\n  \"ignition\": {\n    \"version\": \"3.4.0\"\n  },\n  \"storage\": {\n "
                       "   \"files\": [\n"))
      << *doc;
  auto files = Files(*doc);
  ASSERT_EQ(files.size(), 6u);
  // The parameters are expected on one line in this member order, with a final newline. Parameters
  // that are unset for a relay don't appear at all, and the infra code is absent too: it goes into
  // a file of its own.
  std::string node_json =
      "{\"control_url\":\"https://"
      "control.example\",\"controller_id\":\"ctl_1\",\"org\":\"org_1\",\"anchor\":"
      "\"kanchor\",\"kind\":\"relay\",\"name\":\"relay-1\",\"image\":\"" +
      kImage + "\"}\n";
  // Modes are octal here but plain integers in the JSON, so 0600 arrives as 384. The infra code is
  // the one file that only its owner may read; the other five are 0644.
  std::vector<std::tuple<std::string, int64_t, std::string>> want = {
      {"/etc/korvel/node.json", 0644, node_json},
      {"/etc/korvel/infra-code", 0600, "INFRA-CODE-1\n"},
      {"/etc/hostname", 0644, "relay-1\n"},
      {"/etc/sysctl.d/90-korvel-node.conf", 0644,
       "# Korvel: forwarding starts off; the node turns it on once its config and nft doc are "
       "applied.\n"
       "net.ipv4.ip_forward = 0\n"},
      {"/etc/containers/systemd/korvel-node.container", 0644,
       "[Unit]\n"
       "Description=Korvel site node (relay)\n"
       "Wants=network-online.target\n"
       "After=network-online.target\n"
       "\n"
       "[Container]\n"
       "Image=" +
           kImage +
           "\n"
           "Exec=edge --mode node --params /etc/korvel/node.json --enrol-code-file "
           "/etc/korvel/infra-code "
           "--state-dir /var/lib/korvel-node --ip-forward-path /run/korvel/ip_forward\n"
           "Network=host\n"
           "Volume=/var/lib/korvel-node:/var/lib/korvel-node:Z\n"
           "Volume=/etc/korvel:/etc/korvel:ro,Z\n"
           "Volume=/proc/sys/net/ipv4/ip_forward:/run/korvel/ip_forward:rw\n"
           "DropCapability=all\n"
           "\n"
           "[Service]\n"
           "ExecStartPre=/usr/bin/mkdir -p /var/lib/korvel-node\n"
           "Restart=always\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n"},
      {"/etc/zincati/config.d/55-korvel-window.toml", 0644,
       "# Korvel: this node's own update window (never its pair partner's).\n"
       "[updates]\n"
       "strategy = \"periodic\"\n"
       "\n"
       "[[updates.periodic.window]]\n"
       "days = [ \"Tue\" ]\n"
       "start_time = \"03:00\"\n"
       "length_minutes = 60\n"},
  };
  // Comparing the vectors whole also fixes the order of the files, which the index-based tests
  // below rely on.
  EXPECT_EQ(files, want);
  // The escaping keeps only letters, digits and $&+-.:=@_~.
  EXPECT_NE(doc->find("data:,relay-1%0A"), std::string::npos);
}

TEST(RenderDoc, Nat64GatewayByteExact) {
  // Without a translator image a gateway gets as many files as a relay, so the additional three
  // come from NAT64 alone.
  EXPECT_EQ(Files(*Render(Gateway(false))).size(), 6u);
  Result<std::string> doc = Render(Gateway(true));
  ASSERT_TRUE(doc) << doc.error().text();
  auto files = Files(*doc);
  ASSERT_EQ(files.size(), 9u);
  EXPECT_EQ(std::get<2>(files[3]),
            "# Korvel: forwarding starts off; the node turns it on once its config and nft doc are "
            "applied.\n"
            "net.ipv4.ip_forward = 0\n"
            "# NAT64: IPv6 forwarding too, on only while the translator's config is applied.\n"
            "net.ipv6.conf.all.forwarding = 0\n");
  // Compared with the relay's unit this one also wants the path unit, passes two more options,
  // mounts two more volumes, creates a second state directory, and gets NET_ADMIN and the tun
  // device back after all capabilities are dropped. The NAT64 directory is mounted with the shared
  // label "z", since the translator's container mounts it as well; the private "Z" would label it
  // for one container only.
  EXPECT_EQ(
      std::get<2>(files[4]),
      "[Unit]\n"
      "Description=Korvel site node (gateway)\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "Wants=korvel-nat64.path\n"
      "\n"
      "[Container]\n"
      "Image=" +
          kImage +
          "\n"
          "Exec=edge --mode node --params /etc/korvel/node.json --enrol-code-file "
          "/etc/korvel/infra-code "
          "--state-dir /var/lib/korvel-node --ip-forward-path /run/korvel/ip_forward --nat64-dir "
          "/var/lib/korvel-nat64 --ip6-forward-path /run/korvel/ip6_forward\n"
          "Network=host\n"
          "Volume=/var/lib/korvel-node:/var/lib/korvel-node:Z\n"
          "Volume=/etc/korvel:/etc/korvel:ro,Z\n"
          "Volume=/proc/sys/net/ipv4/ip_forward:/run/korvel/ip_forward:rw\n"
          "Volume=/var/lib/korvel-nat64:/var/lib/korvel-nat64:z\n"
          "Volume=/proc/sys/net/ipv6/conf/all/forwarding:/run/korvel/ip6_forward:rw\n"
          "DropCapability=all\n"
          "AddCapability=NET_ADMIN\n"
          "AddDevice=/dev/net/tun\n"
          "\n"
          "[Service]\n"
          "ExecStartPre=/usr/bin/mkdir -p /var/lib/korvel-node\n"
          "ExecStartPre=/usr/bin/mkdir -p /var/lib/korvel-nat64\n"
          "Restart=always\n"
          "\n"
          "[Install]\n"
          "WantedBy=multi-user.target\n");
  // The NAT64 files follow the six common ones, so the indexes 0 to 5 mean the same files with or
  // without a translator.
  EXPECT_EQ(std::get<0>(files[6]), "/etc/containers/systemd/korvel-nat64.container");
  // The condition makes systemd skip the start as long as tayga.conf doesn't exist. There is no
  // [Install] section, so the unit isn't pulled in by a boot target, and its mount of the shared
  // directory is read-only.
  EXPECT_EQ(std::get<2>(files[6]),
            "[Unit]\n"
            "Description=Korvel NAT64 translator (Tayga)\n"
            "ConditionPathExists=/var/lib/korvel-nat64/tayga.conf\n"
            "\n"
            "[Container]\n"
            "Image=" +
                kNat +
                "\n"
                "Network=host\n"
                "Volume=/var/lib/korvel-nat64:/etc/tayga:ro,z\n"
                "DropCapability=all\n"
                "AddCapability=NET_ADMIN\n"
                "AddDevice=/dev/net/tun\n"
                "\n"
                "[Service]\n"
                "Restart=on-failure\n");
  EXPECT_EQ(std::get<0>(files[7]), "/etc/systemd/system/korvel-nat64.path");
  EXPECT_EQ(std::get<0>(files[8]), "/etc/systemd/system/korvel-nat64-sync.service");
}

TEST(RenderDoc, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::function<void(Input&)> bend;
    std::string want;
  };
  // An empty want means that Render must succeed. The two loopback addresses show that plain http
  // is accepted there, while the same scheme with another host is refused. A code with a line
  // break gets the same text as a missing one.
  std::vector<Case> cases = {
      {"kind", [](Input& in) { in.params.kind = "x"; }, "ignition: kind \"x\" (gateway or relay)"},
      {"relay site", [](Input& in) { in.params.site = "s"; },
       "ignition: a site relay takes no site"},
      {"relay nat64", [](Input& in) { in.params.nat64_image = kNat; },
       "ignition: only a gateway runs the NAT64 translator"},
      {"code newline", [](Input& in) { in.Code = "CODE\n"; }, "ignition: no infra code"},
      {"tag",
       [](Input& in) {
         // Here the colon comes after the last slash and so marks a tag. It is refused even though
         // a digest follows.
         in.Image = "registry.example/korvel/node:1@sha256:" + std::string(64, 'a');
       },
       "ignition: image \"registry.example/korvel/node:1@sha256:" + std::string(64, 'a') +
           "\" must be pinned by digest (repo@sha256:...)"},
      {"upper hex",
       [](Input& in) { in.Image = "registry.example/korvel/node@sha256:" + std::string(64, 'A'); },
       "ignition: image \"registry.example/korvel/node@sha256:" + std::string(64, 'A') +
           "\" must be pinned by digest (repo@sha256:...)"},
      {"http host", [](Input& in) { in.params.control_url = "http://control.example"; },
       "ignition: control_url \"http://control.example\" must be https"},
      {"http loopback", [](Input& in) { in.params.control_url = "http://[::1]:8080"; }, ""},
      {"http localhost", [](Input& in) { in.params.control_url = "http://localhost:1"; }, ""},
      {"incomplete", [](Input& in) { in.params.anchor = ""; }, "ignition: params incomplete"},
  };
  for (const Case& c : cases) {
    // A fresh input for each case keeps one case's change from reaching the next.
    Input in = Relay();
    c.bend(in);
    Result<std::string> got = Render(in);
    // Success maps to an empty string, so a single comparison covers both outcomes, and an
    // unexpected refusal shows its text.
    EXPECT_EQ(got ? std::string() : got.error().text(), c.want) << c.name;
  }
}

// A document with one file's member changed.
std::string Bend(const std::string& doc, const std::function<void(boost::json::object&)>& f) {
  // Serializing again drops the indentation. The cases below that still pass therefore also show
  // that Check doesn't depend on the document's white space.
  boost::json::value v = boost::json::parse(doc);
  f(v.as_object());
  return boost::json::serialize(v);
}
// The result refers into d, so changes through it alter the document; it is valid as long as d
// isn't restructured. The index i follows the order that Render writes.
boost::json::object& FileAt(boost::json::object& d, size_t i) {
  return d["storage"].as_object()["files"].as_array()[i].as_object();
}

TEST(CheckDoc, Problems) {
  // The NAT64 gateway is the base because its document holds all nine files.
  std::string doc = *Render(Gateway(true));
  EXPECT_TRUE(Check(doc));
  EXPECT_TRUE(Check(*Render(Relay())));
  EXPECT_TRUE(Check(doc + "\n"));
  // Bytes after the document are refused: the boot tool would refuse them.
  EXPECT_EQ(Check(doc + "{}").error().text(),
            "ignition: not a site node's Ignition: data after the JSON document");

  // The replacement works on the escaped source, so from and to must be written escaped: %2C is a
  // comma, %22 a quote, %20 a blank. If from doesn't occur, find gives npos and replace throws, so
  // a stale case can't pass unnoticed.
  auto node_json_source = [&](boost::json::object& d, std::string from, std::string to) {
    auto& c = FileAt(d, 0)["contents"].as_object();
    std::string s(c["source"].as_string());
    s.replace(s.find(from), from.size(), to);
    c["source"] = s;
  };
  struct Case {
    std::string name;
    std::function<void(boost::json::object&)> bend;
    std::string want;
  };
  // An added blank leaves the JSON's meaning alone but is refused, so node.json must match to the
  // byte. Renaming the node there is reported against /etc/hostname, since the other files are
  // held against the parameters. Mode 384 is octal 600. A remote source yields two problems joined
  // by "; ", because the refused file then also counts as missing. A null append passes, a null
  // user doesn't.
  std::vector<Case> cases = {
      {"space in node.json", [&](auto& d) { node_json_source(d, "%2C%22org", "%2C%20%22org"); },
       "ignition: file /etc/korvel/node.json isn't what Render writes"},
      {"name in node.json", [&](auto& d) { node_json_source(d, "gw-1", "gw-2"); },
       "ignition: file /etc/hostname isn't what Render writes"},
      {"mode", [](auto& d) { FileAt(d, 2)["mode"] = 384; },
       "ignition: file /etc/hostname: mode 600, overwrite true (want 644, true)"},
      {"units",
       [](auto& d) {
         // One entry in units is enough for a refusal, while the next case shows that an empty
         // systemd object passes.
         d["systemd"] = boost::json::object{{"units", boost::json::array{1}}};
       },
       "ignition: systemd units isn't allowed"},
      {"empty systemd", [](auto& d) { d["systemd"] = boost::json::object{}; }, ""},
      {"remote source",
       [](auto& d) { FileAt(d, 2)["contents"].as_object()["source"] = "https://x/h"; },
       "ignition: file /etc/hostname: contents must be inline (data:,), never fetched; "
       "/etc/hostname is missing"},
      {"version", [](auto& d) { d["ignition"].as_object()["version"] = "3.4.1"; },
       "ignition: version \"3.4.1\""},
      {"append null", [](auto& d) { FileAt(d, 2)["append"] = nullptr; }, ""},
      {"user null", [](auto& d) { FileAt(d, 2)["user"] = nullptr; },
       "ignition: file /etc/hostname: append, owner, compression, headers or verification"},
      {"unknown member", [](auto& d) { d["extra"] = 1; },
       "ignition: not a site node's Ignition: json: unknown field \"extra\""},
  };
  for (const Case& c : cases) {
    Status st = Check(Bend(doc, c.bend));
    EXPECT_EQ(st ? std::string() : st.error().text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvel::edge::ignition

namespace korvel::edge::ignition {
namespace {

// The command as the node's operator runs it: a child process, exit 0 or 2.
TEST(IgnitionCheckCommand, ExitCodes) {
  // The test needs a built executable; with the variable unset or empty it is skipped, not failed.
  const char* bin = std::getenv("KORVEL_BIN");
  if (!bin || !*bin) GTEST_SKIP() << "KORVEL_BIN names no korvel executable";
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/korvel-ign-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The document is closed before the child starts, so the child reads all of it. Each run
  // overwrites doc.ign, out and err, so slurp must be called before the next run.
  auto run = [&](const std::string& doc) {
    std::string path = dir + "/doc.ign";
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(doc.data(), 1, doc.size(), f);
    std::fclose(f);
    std::string cmd =
        std::string(bin) + " edge ignition-check " + path + " >" + dir + "/out 2>" + dir + "/err";
    int rc = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit code, so it has to be unpacked. A child that
    // didn't exit normally gives -1, which matches neither expected code.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  auto slurp = [&](const char* name) {
    std::ifstream in(dir + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(run(*Render(Relay())), 0);
  EXPECT_EQ(slurp("out"),
            "ok: only the allowlisted files, the infra code inline, the image pinned by digest\n");
  EXPECT_EQ(run(*Render(Relay()) + "{}"), 2);
  // A refusal goes to stderr and carries the same text that Check returns, after the command's own
  // prefix.
  EXPECT_EQ(slurp("err"),
            "korvel edge ignition-check: ignition: not a site node's Ignition: data after the JSON "
            "document\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvel::edge::ignition
