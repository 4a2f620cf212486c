/*
 * Reads the --link-* command-line options into a LinkOptions. take_link_option looks at argv[i]
 * and returns 0 for anything that does not start with --link-. Otherwise it takes the flag and,
 * for every flag except --link-strict, the next argument as its value; a missing or bad value
 * gives -1 and a message. Integers go through number(), probabilities through parse_probability,
 * and control plans through control(), which splits them at colons. kLinkHelp is the matching help
 * text.
 */
#include "link_options.h"

#include <cstdlib>
#include <cstring>

namespace qvs {

// Several figures here repeat LinkEngineOptions defaults: 1000 ms, two repeats in a row, 31 s, and
// two frames in flight. If those defaults change, the text has to change with them.
const char kLinkHelp[] =
    "\n"
    "The link after \"$$\" (serial mode): the switch's side of the ASYNC link, with\n"
    "a session of this switch on every channel the library opens.\n"
    "  --link-speed BAUD     pace both directions at BAUD, 10 bits a byte (e.g. 9600,\n"
    "                        115200); default: as fast as the line goes\n"
    "  --link-replace P      each byte, both ways, replaced with probability P\n"
    "                        (P as 0.0001 or 1/10000)\n"
    "  --link-drop P         each byte lost with probability P\n"
    "  --link-insert P       a random byte inserted before each byte with probability P\n"
    "  --link-cut P          each frame the switch sends cut short with probability P\n"
    "  --link-seed N         seed of the noise (default 1): the same seed, the same noise\n"
    "  --link-control N:C[:P] after the N-th data frame the switch sent, a link control\n"
    "                        frame with command C (1 RECONNECT, 2 CHECK, 3 CHECKREPLY,\n"
    "                        4 CONNECTIONID, 5 SWITCHDEAD) and parameter P on that\n"
    "                        frame's channel (repeatable); SWITCHDEAD also ends the\n"
    "                        channel's session\n"
    "  --link-dead-after N   the line dies after the switch sent N data frames: no\n"
    "                        answer, no repeat, until the library hangs up\n"
    "  --link-repeat-ms N    the most silence before the switch sends its last frame\n"
    "                        again (default 1000; the measured round trip shortens it)\n"
    "  --link-strict         keep only the rules the library's engine was first written\n"
    "                        with: one frame per turn, 230-byte frames, no answer to a\n"
    "                        spoiled frame, a go-back only on a repeated acknowledgement\n"
    "                        or after 30 s of silence, no flag behind a frame\n"
    "  --link-spoil N:K      the first K frames from the library carrying exactly N\n"
    "                        bytes are taken as spoiled (N 7: the close's acknowledgement)\n"
    "The switch answers every frame that carries bytes; when an answer it awaits\n"
    "does not come (a frame failing its CRC or cut off, or a silence of the resend\n"
    "time: the measured round trip and four times its variation, at least the line\n"
    "time of the longest frame and its answer, doubled at each repeat) it sends its\n"
    "last frame again, twice in a row at most (then, while the library was\n"
    "sending, once more 31 s later). It keeps two frames in flight while the\n"
    "library only acknowledges, sizes its frames to the losses it sees (230 bytes\n"
    "on a clean line), puts a start flag behind each frame, announces a window of\n"
    "4096 always (it keeps whatever arrives), and ends a session that ends on its\n"
    "side with XFER_CMD_SWITCHDEAD once the library holds every byte it wrote.\n";

namespace {

bool number(const char* text, unsigned long long max, unsigned long long& out) {
  // Only a leading digit is accepted, and the whole text must be used: "12" gives 12, while "+12",
  // " 12", "12x" and "" all fail.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  out = std::strtoull(text, &end, 10);
  return *end == '\0' && out <= max;
}

// "N:C" or "N:C:P".
bool control(const std::string& v, LinkControlPlan& plan) {
  const auto c1 = v.find(':');
  if (c1 == std::string::npos) return false;
  // For "N:C", c2 stays npos, so the command part runs to the end and the parameter keeps 0. For
  // "5:2:7", c1 is 1, c2 is 3, and the plan gets n 5, c 2, p 7. A trailing "5:2:" fails because
  // number needs a digit.
  const auto c2 = v.find(':', c1 + 1);
  unsigned long long n = 0, c = 0, p = 0;
  if (!number(v.substr(0, c1).c_str(), 1ull << 40, n)) return false;
  // Any command up to 255 passes, not only the five listed in the help.
  if (!number(v.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1).c_str(), 255, c)) return false;
  if (c2 != std::string::npos && !number(v.substr(c2 + 1).c_str(), 0xFFFFFFFFull, p)) return false;
  plan.after_frames = n;
  plan.command = static_cast<uint8_t>(c);
  plan.parameter = static_cast<uint32_t>(p);
  return true;
}

}  // namespace

int take_link_option(int argc, char** argv, int& i, LinkOptions& options, std::string& error) {
  const std::string a = argv[i];
  // rfind at position 0 acts as a prefix test.
  if (a.rfind("--link-", 0) != 0) return 0;
  if (a == "--link-strict") {
    options.engine.strict = true;
    return 1;
  }
  // A flag that takes a value but comes last in argv is an error.
  if (i + 1 >= argc) {
    error = a + " needs a value";
    return -1;
  }
  const char* v = argv[++i];
  // Builds the message from the flag and its raw value and returns -1, so each branch can return
  // it directly.
  auto bad = [&](const char* want) {
    error = a + " wants " + want + ", not " + v;
    return -1;
  };
  unsigned long long n = 0;
  if (a == "--link-speed") {
    // The runner takes baud 0 as an unpaced line, so 0 cannot be requested here.
    if (!number(v, 10'000'000, n) || n == 0) return bad("a speed in baud");
    options.baud = static_cast<long>(n);
  } else if (a == "--link-replace" || a == "--link-drop" || a == "--link-insert" || a == "--link-cut") {
    // The conditional chain below yields a reference to the field named by the flag, so one
    // assignment stores p for all four flags.
    double p = 0;
    if (!parse_probability(v, p)) return bad("a probability (0.001 or 1/1000)");
    (a == "--link-replace" ? options.noise.replace
     : a == "--link-drop"  ? options.noise.drop
     : a == "--link-insert" ? options.noise.insert
                            : options.noise.cut) = p;
  } else if (a == "--link-seed") {
    if (!number(v, ~0ull, n)) return bad("a number");
    options.noise.seed = n;
  } else if (a == "--link-control") {
    LinkControlPlan plan;
    if (!control(v, plan)) return bad("N:C or N:C:P");
    // Repeating the flag adds more plans, kept in the order given.
    options.engine.controls.push_back(plan);
  } else if (a == "--link-dead-after") {
    // 0 is accepted here, unlike for the speed or the repeat time: the line stops answering after
    // no frames at all.
    if (!number(v, 1ull << 40, n)) return bad("a number of frames");
    options.engine.dead_after_frames = static_cast<long>(n);
  } else if (a == "--link-spoil") {
    const std::string text = v;
    const auto colon = text.find(':');
    unsigned long long size = 0, times = 0;
    // Payload size is capped at kLinkMaxPayload and the count at a million. "7:3" sets
    // spoil_payload to 7 and spoil_count to 3.
    if (colon == std::string::npos || !number(text.substr(0, colon).c_str(), kLinkMaxPayload, size) ||
        !number(text.substr(colon + 1).c_str(), 1'000'000, times))
      return bad("N:K (payload bytes, frames)");
    options.engine.spoil_payload = static_cast<int>(size);
    options.engine.spoil_count = static_cast<int>(times);
  } else if (a == "--link-repeat-ms") {
    // Only the ceiling quiet_ms is set here; floor_ms and client_floor_ms come from the runner's
    // pacing.
    if (!number(v, 3'600'000, n) || n == 0) return bad("milliseconds");
    options.engine.quiet_ms = static_cast<int>(n);
  } else {
    // This undoes the ++i above, so on this error i points back at the unrecognized flag.
    --i;
    error = "unknown option " + a;
    return -1;
  }
  return 1;
}

}  // namespace qvs
