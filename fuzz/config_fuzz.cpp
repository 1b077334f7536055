// Fuzz target for the configuration loader: YAML through yaml-cpp, the typed
// settings tree, merging with the defaults, decoding into Config, and the
// instance list built from it.
//
// Input: the text of config.yml. It is written to a scratch directory of the
// process and loaded from there; the environment is left as it is (a variable
// named after a key still overrides the file, as in production).
//
// Beyond "no crash": a failure is a decoding report; instance paths come out
// absolute (and, except an absolute logs_dir, clean); a built instance list
// has non-empty ids that match their first host, distinct hosts, resolved
// directories and a default id that names one of them.
#include "config.hpp"
#include "platform/fs.hpp"

#include "check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

using fuzz::check;
using fuzz::printable;

const fuzz::Scratch& scratch() {
  static const fuzz::Scratch& s = fuzz::MakeScratch("config", "config.yml");
  return s;
}

void writeConfig(const uint8_t* data, size_t size) {
  int fd = ::open(scratch().file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "open scratch config");
  for (size_t off = 0; off < size;) {
    ssize_t n = ::write(fd, data + off, size - off);
    check(n > 0, "write scratch config");
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

bool absoluteAndClean(const std::string& p) { return p.starts_with('/') && platform::CleanPath(p) == p; }

void checkPaths(const syncsrv::PathsConfig& p, const std::string& what) {
  check(p.SyncRoot.empty() || absoluteAndClean(p.SyncRoot), "sync_root not absolute and clean", what + printable(p.SyncRoot));
  check(p.JSONOutputDir.empty() || absoluteAndClean(p.JSONOutputDir), "json_output_dir not absolute and clean",
        what + printable(p.JSONOutputDir));
  check(p.LogsDir.empty() || p.LogsDir.starts_with('/'), "logs_dir not absolute", what + printable(p.LogsDir));
}

void checkInstances(const syncsrv::Config& cfg) {
  auto built = cfg.BuildInstanceConfigs();
  if (!built) {
    check(!built.error().empty(), "an instance list failure without a reason");
    return;
  }
  check(!built->instances.empty(), "a built instance list is empty");
  std::set<std::string> hosts;
  for (const auto& [id, inst] : built->instances) {
    check(!id.empty() && inst.ID == id, "instance id", printable(id));
    check(!inst.Hosts.empty(), "an instance without hosts", printable(id));
    check(syncsrv::deriveInstanceID(inst.Hosts.front()) == id, "instance id does not come from its first host",
          printable(id) + " " + printable(inst.Hosts.front()));
    for (const std::string& h : inst.Hosts) {
      check(!h.empty(), "an empty host", printable(id));
      check(hosts.insert(id + "\n" + h).second, "a host listed twice for one instance", printable(h));
    }
    checkPaths(inst.Paths, "instance " + printable(id) + ": ");
    check(!inst.Paths.SyncRoot.empty() && !inst.Paths.JSONOutputDir.empty() && !inst.Paths.LogsDir.empty(),
          "an instance directory is unresolved", printable(id));
  }
  check(built->defaultID.empty() || built->instances.contains(built->defaultID), "default instance unknown",
        printable(built->defaultID));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  writeConfig(data, size);
  auto cfg = syncsrv::LoadConfig(scratch().dir);
  if (!cfg) {
    const std::string& e = cfg.error();
    const size_t digits = e.find_first_not_of("0123456789");
    check(digits > 0 && digits != std::string::npos && e.substr(digits).starts_with(" error(s) decoding:"),
          "a failure that is no decoding report", printable(e));
    return 0;
  }
  for (const auto& inst : cfg->Instances) checkPaths(inst.Paths, "configured instance: ");
  checkInstances(*cfg);
  return 0;
}
