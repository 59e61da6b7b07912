// Decode and re-encode throughput of common/json against RapidJSON on the same bytes.
// RapidJSON reads numbers as strings here, the nearest it comes to keeping number text.
//
//   build-*/json_bench [seconds per measurement, default 1] [--json FILE]
// `--json FILE` appends each figure there as a line of JSON (bench/report/figures.hpp).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/json.hpp"
#include "bench/report/figures.hpp"

namespace json = common::json;

namespace {

// Something like a container bundle's config: nested objects, a few hundred environment
// entries, numbers that must keep their text.
std::string bundleDocument() {
  std::string env;
  for (int i = 0; env.size() < 18000; ++i) {
    if (i) env += ",\n      ";
    env += "\"APP_SETTING_" + std::to_string(i) + "=value-" + std::to_string(i * 7919) +
           "/with/some/path <&> \\u00e9\\n\"";
  }
  std::string masked;
  for (int i = 0; i < 40; ++i) masked += std::string(i ? "," : "") + "\"/proc/masked/" + std::to_string(i) + "\"";
  return R"({
  "ociVersion": "1.0.2-dev",
  "process": {
    "terminal": false,
    "user": {"uid": 0, "gid": 0, "additionalGids": [1, 2, 3]},
    "args": ["/bin/sh", "-c", "exec app --serve"],
    "env": [
      )" + env + R"(
    ],
    "cwd": "/",
    "capabilities": {"bounding": ["CAP_CHOWN", "CAP_KILL"], "effective": ["CAP_CHOWN", "CAP_KILL"]},
    "rlimits": [{"type": "RLIMIT_NOFILE", "hard": 1048576, "soft": 1048576}],
    "oomScoreAdj": 0
  },
  "root": {"path": "/var/lib/engine/rootfs", "readonly": false},
  "hostname": "c0ffee",
  "mounts": [{"destination": "/proc", "type": "proc", "source": "proc", "options": ["nosuid", "noexec"]},
             {"destination": "/dev", "type": "tmpfs", "source": "tmpfs", "options": ["mode=755", "size=65536k"]}],
  "linux": {
    "resources": {"memory": {"limit": 18446744073709551615, "swappiness": 1.0},
                  "cpu": {"shares": 1024, "quota": 1e3, "period": 100000, "realtimeRuntime": 12345678901234567890}},
    "namespaces": [{"type": "pid"}, {"type": "mount"}, {"type": "network"}, {"type": "ipc"}],
    "maskedPaths": [)" + masked + R"(],
    "readonlyPaths": ["/proc/bus", "/proc/fs", "/proc/irq"]
  },
  "annotations": {"se.zorv.config-id": "web-frontend", "org.example.version": "1.0"}
})";
}

// A request line of about 8 MiB whose bulk is the fields member.
std::string requestLine() {
  std::string fields = "{";
  for (int i = 0; fields.size() < 8 * 1024 * 1024 - 200; ++i) {
    if (i) fields += ", ";
    fields += "\"module_" + std::to_string(i) + "\": {\"name\": \"setting number " + std::to_string(i) +
              " with <markup> & text\", \"count\": " + std::to_string(i * 31) +
              ", \"ratio\": 0." + std::to_string(i % 1000) + "e2, \"on\": true, \"tags\": [\"a\", \"b\", null]}";
  }
  fields += "}";
  return R"({"request":"get","id":"1","fields":)" + fields + "}";
}

// Best rate of `op` over several batches, in MB/s of `bytes` per call.
double rate(std::size_t bytes, double seconds, const std::function<void()>& op) {
  using clock = std::chrono::steady_clock;
  op();
  double best = 0;
  const auto stop = clock::now() + std::chrono::duration<double>(seconds);
  do {
    int calls = 0;
    const auto start = clock::now();
    std::chrono::duration<double> spent{};
    do {
      op();
      ++calls;
      spent = clock::now() - start;
    } while (spent.count() < seconds / 8);
    best = std::max(best, static_cast<double>(bytes) * calls / spent.count() / 1e6);
  } while (clock::now() < stop);
  return best;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "json_bench: %s\n", what);
  std::exit(1);
}

void report(const char* what, std::size_t bytes, double ours, double theirs) {
  std::printf("%-34s %9zu B  ours %8.1f MB/s  rapidjson %8.1f MB/s  ratio %.2f\n", what, bytes, ours,
              theirs, ours / theirs);
  benchfig::figure f;
  f.bench = "json_bench";
  f.name = what;
  f.x = static_cast<double>(bytes);
  f.value = ours;
  f.baseline = theirs;
  f.unit = "MB/s";
  benchfig::emit(f);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.0;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--json" && i + 1 < argc) {
      if (!benchfig::open(argv[++i])) die("cannot open the --json file");
    } else {
      seconds = std::atof(argv[i]);
    }
  }
  volatile std::size_t sink = 0;

  const std::string bundle = bundleDocument();
  const std::string line = requestLine();

  {
    json::value v;
    if (json::parse(bundle, v).failed()) die("bundle document does not parse");
    rapidjson::Document d;
    if (d.Parse<rapidjson::kParseNumbersAsStringsFlag>(bundle.data(), bundle.size()).HasParseError())
      die("rapidjson refuses the bundle document");
  }

  const double oursBundle = rate(bundle.size(), seconds, [&] {
    json::value v;
    if (json::parse(bundle, v).failed()) die("parse");
    sink = sink + json::serialize(v).size();
  });
  const double theirsBundle = rate(bundle.size(), seconds, [&] {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseNumbersAsStringsFlag>(bundle.data(), bundle.size());
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    sink = sink + sb.GetSize();
  });
  const double oursBundleRead = rate(bundle.size(), seconds, [&] {
    json::value v;
    if (json::parse(bundle, v).failed()) die("parse");
    sink = sink + v.object.size();
  });
  const double theirsBundleRead = rate(bundle.size(), seconds, [&] {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseNumbersAsStringsFlag>(bundle.data(), bundle.size());
    sink = sink + d.MemberCount();
  });

  std::string out;
  const double oursLine = rate(line.size(), seconds, [&] {
    json::scanned s;
    if (json::scan(line, s).failed()) die("scan");
    const json::memberRef* fields = json::findFolded(s, "fields");
    if (fields == nullptr) die("no fields");
    out.clear();
    if (json::appendCompact(out, fields->raw).failed()) die("compact");
    sink = sink + out.size();
  });
  const double theirsLine = rate(line.size(), seconds, [&] {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseNumbersAsStringsFlag>(line.data(), line.size());
    const auto fields = d.FindMember("fields");
    if (fields == d.MemberEnd()) die("rapidjson: no fields");
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    fields->value.Accept(w);
    sink = sink + sb.GetSize();
  });
  const double oursLineRead = rate(line.size(), seconds, [&] {
    json::scanned s;
    if (json::scan(line, s).failed()) die("scan");
    sink = sink + s.members.size();
  });
  const double theirsLineRead = rate(line.size(), seconds, [&] {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseNumbersAsStringsFlag>(line.data(), line.size());
    sink = sink + d.MemberCount();
  });

  report("bundle: parse + serialize", bundle.size(), oursBundle, theirsBundle);
  report("bundle: parse only", bundle.size(), oursBundleRead, theirsBundleRead);
  report("request line: scan + compact fields", line.size(), oursLine, theirsLine);
  report("request line: scan only", line.size(), oursLineRead, theirsLineRead);
  return 0;
}
