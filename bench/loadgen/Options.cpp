/*
 * Turns the command line into a checked Options value. ParseArgs looks up each "--key" in a map of
 * handler lambdas that parse and range-check the value into a field of a local Options; bare flags
 * are set to true, and the first bad argument stops parsing with r.error filled. After the loop,
 * --free-port returns at once. Otherwise the host must be loopback, the port given, both paths
 * well formed, and the mode name one of five, with the count that mode needs. ModeName and Usage
 * supply text for reports and help.
 */
#include "Options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <type_traits>

namespace loadgen {

// A value outside the five listed enumerators falls through the switch and yields "?".
const char* ModeName(Mode m) {
  switch (m) {
    case Mode::HalfClose: return "halfclose";
    case Mode::Open: return "open";
    case Mode::Population: return "population";
    case Mode::Idle: return "idle";
    case Mode::Live: return "live";
  }
  return "?";
}

// "localhost" is rewritten first, so only dotted IPv4 text reaches inet_pton. out may be null to
// only test the host.
bool ParseLoopbackHost(const std::string& host, in_addr* out) {
  std::string h = host == "localhost" ? "127.0.0.1" : host;
  in_addr a{};
  if (inet_pton(AF_INET, h.c_str(), &a) != 1) return false;
  if ((ntohl(a.s_addr) >> 24) != 127) return false;
  if (out) *out = a;
  return true;
}

std::string Usage() {
  return "usage: loadgen --port P [options]\n"
         "  --host H           target, loopback only (127.0.0.0/8 or localhost; default 127.0.0.1)\n"
         "  --port P           target port\n"
         "  --path /X          request path (default /)\n"
         "  --mode M           halfclose | open | population | idle (default halfclose)\n"
         "  --conns C          closed-loop connections (halfclose, open)\n"
         "  --browsers B       population size; --interval T seconds between answer and next request\n"
         "  --halfclose        population browsers half-close too (default: sending side open)\n"
         "  --idle K           idle connections (send nothing) held during the run\n"
         "  --idle-source N    the idle connections come from 127.0.0.(1+N) (default 0: as the load)\n"
         "  --duration S       load seconds (default 5); --drain S limit after it (default 5)\n"
         "  --timeout S        per request limit (default 10); --idle-setup S (default 20)\n"
         "  --expect-bytes N   body must be exactly N bytes; --min-bytes N at least N\n"
         "  --requests N       start at most N requests (0 = no limit)\n"
         "  --sources N        spread from the start over N source addresses 127.0.0.1..; --max-sources N\n"
         "  --max-inflight N   cap on requests in flight (default from RLIMIT_NOFILE)\n"
         "  --port-range L-H   client ports per socket (IP_LOCAL_PORT_RANGE), to provoke exhaustion\n"
         "  --seed N           population phases; --quiet prints only the RESULT line\n"
         "  --free-port        print a free loopback TCP port and exit\n"
         "live mode: --mode live --streams N [--path /scripts/live.cgi]\n"
         "  --streams N        event streams held open (GET path), from --sources addresses\n"
         "  --posts K          lines posted once all are open (0: only hold them for --duration)\n"
         "  --post-rate R      posts a second (default 1); --post-path /X (default /scripts/say.cgi)\n"
         "  --open-limit S     s allowed to open the streams (default 30); --settle S before posting (default 1)\n"
         "  --silent           each stream reads its head, then nothing: the server holds what it cannot send\n"
         "  --churn R          while they are held, R streams a second close and open again (pages coming and going)\n"
         "  --server-pid PID   read the server's CPU, VmRSS and threads from /proc around the run\n";
}

namespace {

// from_chars must consume the whole string, so "", "12x" and " 12" fail, as does "+5", since
// from_chars takes no plus sign. The range is inclusive, and *out is left unchanged on failure.
bool ToInt(const std::string& s, long long lo, long long hi, long long* out) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool ToDouble(const std::string& s, double lo, double hi, double* out) {
  // strtod on an empty string reports end == start == start + size, which would pass the end check
  // below with v = 0, so empty input is rejected here.
  if (s.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Trailing text such as "1.5s" fails the end check, while leading spaces are skipped by strtod
  // and accepted. NaN and infinities are refused before the range test.
  if (end != s.c_str() + s.size() || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

ParseResult ParseArgs(const std::vector<std::string>& args) {
  ParseResult r;
  Options o;
  std::string mode = "halfclose";
  bool forceHalfClose = false;

  // The range is checked in long long before the value is cast to the field's own type, so the
  // bounds given per option keep the cast in range.
  auto intOpt = [](auto* field, long long lo, long long hi) {
    return [=](const std::string& v) {
      long long x;
      if (!ToInt(v, lo, hi, &x)) return false;
      *field = static_cast<std::remove_pointer_t<decltype(field)>>(x);
      return true;
    };
  };
  auto dblOpt = [](double* field, double lo, double hi) {
    return [=](const std::string& v) { return ToDouble(v, lo, hi, field); };
  };
  // The handlers capture o and mode by reference, and each writes only its own field, so repeating
  // an option keeps the last value.
  std::map<std::string, std::function<bool(const std::string&)>> valued = {
      {"host",
       [&](const std::string& v) {
         o.host = v;
         return true;
       }},
      {"port", intOpt(&o.port, 1, 65535)},
      {"path",
       [&](const std::string& v) {
         o.path = v;
         return true;
       }},
      {"mode",
       [&](const std::string& v) {
         mode = v;
         return true;
       }},
      {"conns", intOpt(&o.conns, 1, 100000)},
      {"browsers", intOpt(&o.browsers, 1, 1000000)},
      {"interval", dblOpt(&o.interval, 0.001, 3600)},
      {"idle", intOpt(&o.idle, 0, 100000)},
      {"idle-source", intOpt(&o.idleSource, 0, 254)},
      {"duration", dblOpt(&o.duration, 0.001, 3600)},
      {"drain", dblOpt(&o.drain, 0, 600)},
      {"timeout", dblOpt(&o.timeout, 0.001, 600)},
      {"idle-setup", dblOpt(&o.idleSetup, 0, 600)},
      {"expect-bytes", intOpt(&o.expectBytes, 0, 1LL << 50)},
      {"min-bytes", intOpt(&o.minBytes, 0, 1LL << 50)},
      {"requests", intOpt(&o.maxRequests, 0, 1LL << 50)},
      {"sources", intOpt(&o.sources, 1, 250)},
      {"max-sources", intOpt(&o.maxSources, 1, 250)},
      {"max-inflight", intOpt(&o.maxInflight, 1, 10000000)},
      {"seed", intOpt(&o.seed, 0, 1LL << 62)},
      {"streams", intOpt(&o.streams, 1, 1000000)},
      {"posts", intOpt(&o.posts, 0, 10000000)},
      {"post-rate", dblOpt(&o.postRate, 0.001, 100000)},
      {"post-path",
       [&](const std::string& v) {
         o.postPath = v;
         return true;
       }},
      {"open-limit", dblOpt(&o.openLimit, 0.001, 600)},
      {"settle", dblOpt(&o.settle, 0, 600)},
      {"churn", dblOpt(&o.churn, 0, 100000)},
      {"server-pid", intOpt(&o.serverPid, 1, 1 << 30)},
      {"port-range",
       [&](const std::string& v) {
         // "1000-2000" gives lo 1000, hi 2000. The high end is checked against lo, so "2000-1000"
         // fails, and so does text with no dash.
         auto dash = v.find('-');
         long long lo, hi;
         if (dash == std::string::npos || !ToInt(v.substr(0, dash), 1, 65535, &lo) ||
             !ToInt(v.substr(dash + 1), lo, 65535, &hi))
           return false;
         o.portLo = static_cast<int>(lo);
         o.portHi = static_cast<int>(hi);
         return true;
       }},
  };
  // Flags take no value: "--quiet=1" skips the flag branch, is not in valued, and is reported as
  // an unknown option.
  std::map<std::string, bool*> flags = {
      {"halfclose", &forceHalfClose}, {"quiet", &o.quiet}, {"free-port", &o.freePort}, {"silent", &o.silent}};

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      r.help = true;
      return r;
    }
    // rfind with position 0 is a prefix test, so any word not starting with "--" ends parsing.
    if (a.rfind("--", 0) != 0) {
      r.error = "unexpected argument: " + a;
      return r;
    }
    // "--port=8080" splits here into key "port" and value "8080"; "--port 8080" takes the value
    // from the next argument below.
    std::string key = a.substr(2), value;
    bool inlineValue = false;
    if (auto eq = key.find('='); eq != std::string::npos) {
      value = key.substr(eq + 1);
      key.resize(eq);
      inlineValue = true;
    }
    if (auto f = flags.find(key); f != flags.end() && !inlineValue) {
      *f->second = true;
      continue;
    }
    auto v = valued.find(key);
    if (v == valued.end()) {
      r.error = "unknown option: --" + key;
      return r;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        r.error = "missing value for --" + key;
        return r;
      }
      // The next argument is taken as the value even if it starts with "--", so "--path --quiet"
      // sets the path to "--quiet".
      value = args[++i];
    }
    if (!v->second(value)) {
      r.error = "bad value for --" + key + ": " + value;
      return r;
    }
  }

  // --free-port skips every check below, including host, port and mode, so those fields keep
  // whatever was parsed or their defaults.
  if (o.freePort) {
    r.options = o;
    return r;
  }
  if (!ParseLoopbackHost(o.host, &o.addr)) {
    r.error = "refusing target " + o.host + ": only loopback addresses (127.0.0.0/8) are allowed";
    return r;
  }
  // The port handler accepts only 1..65535, so 0 here can only be a value never set by --port.
  if (o.port == 0) {
    r.error = "--port is required";
    return r;
  }
  // Both paths are checked whatever the mode. Each must start with '/' and hold no space, CR, LF
  // or tab.
  for (const std::string* p : {&o.path, &o.postPath}) {
    if (p->empty() || (*p)[0] != '/' || p->find_first_of(" \r\n\t") != std::string::npos) {
      r.error = "bad path: " + *p;
      return r;
    }
  }
  if (mode == "halfclose") {
    o.mode = Mode::HalfClose;
  } else if (mode == "open") {
    o.mode = Mode::Open;
  } else if (mode == "population") {
    o.mode = Mode::Population;
    // The required counts are checked only after the loop, because --browsers, --idle or --streams
    // may come before or after --mode.
    if (o.browsers < 1) {
      r.error = "population mode needs --browsers";
      return r;
    }
  } else if (mode == "idle") {
    o.mode = Mode::Idle;
    if (o.idle < 1) {
      r.error = "idle mode needs --idle";
      return r;
    }
  } else if (mode == "live") {
    o.mode = Mode::Live;
    if (o.streams < 1) {
      r.error = "live mode needs --streams";
      return r;
    }
  } else {
    r.error = "unknown mode: " + mode;
    return r;
  }
  // Half-close is on in halfclose mode and, with --halfclose, in any other mode.
  o.halfClose = o.mode == Mode::HalfClose || forceHalfClose;
  // maxSources is raised to at least sources: "--sources 8 --max-sources 4" ends with both at 8.
  if (o.sources > o.maxSources) o.maxSources = o.sources;
  r.options = o;
  return r;
}

}  // namespace loadgen
