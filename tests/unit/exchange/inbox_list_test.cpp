// The switch's inbox list, well-formed and hostile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/inbox_list.h"

namespace {

// One table row: the list text fed to the parser and the entries, update flag and rejected lines
// it must give back.
struct Case {
  const char* what;
  std::string text;
  // The subject is std::nullopt when a line has no fourth field, and "" when that field is present
  // but empty, as in "12|261|report.pdf||".
  std::vector<InboxEntry> entries;
  // Set by a line with reference 0 and kind 252, which yields no entry; kind 252 with a nonzero
  // reference is an ordinary document.
  bool update_waiting;
  // Rejected lines, without their line end, in input order; good lines around them still parse.
  std::vector<std::string> unread;
};

TEST(InboxListParser, WellFormedAndHostileLines) {
  // One character past kInboxFieldMax, so a name or subject this long puts its line in unread,
  // while `fits` at exactly the limit is accepted.
  const std::string long_name(kInboxFieldMax + 1, 'n');
  const std::string fits(kInboxFieldMax, 'n');
  // 100000 bytes with no bar or line end: the unread copy must be cut to kInboxUnreadMax
  // characters.
  const std::string endless(100000, 'x');
  const std::vector<Case> cases = {
      {"as qvswitch writes it", "12|261|report.pdf||\r\n13|262|note.txt|Quarterly figures|\r\n",
       {{12, 261, "report.pdf", ""}, {13, 262, "note.txt", "Quarterly figures"}}, false, {}},
      {"three fields: no subject", "12|261|report.pdf|\n", {{12, 261, "report.pdf", std::nullopt}}, false, {}},
      {"no trailing bar, no line end", "7|261|a.txt", {{7, 261, "a.txt", std::nullopt}}, false, {}},
      {"last line without line end", "1|261|a|\n2|261|b|", {{1, 261, "a", std::nullopt}, {2, 261, "b", std::nullopt}},
       false, {}},
      {"empty list", "", {}, false, {}},
      {"blank lines skipped", "\r\n\n\r\n", {}, false, {}},
      {"catalogue update", "0|252|message.cfg|\r\n", {}, true, {}},
      {"kind 252 with a reference is a document", "5|252|x|", {{5, 252, "x", std::nullopt}}, false, {}},
      {"largest numbers", "4294967295|65535||\n", {{4294967295u, 65535, "", std::nullopt}}, false, {}},
      {"leading zeros", "007|0261|a|", {{7, 261, "a", std::nullopt}}, false, {}},
      {"extra fields ignored", "1|261|a|s|more|", {{1, 261, "a", "s"}}, false, {}},
      {"name at the limit", "1|261|" + fits + "|", {{1, 261, fits, std::nullopt}}, false, {}},
      {"missing fields", "15|261\r\n15|\n|\n", {}, false, {"15|261", "15|", "|"}},
      {"reference not digits", "x|261|bad.txt|\n", {}, false, {"x|261|bad.txt|"}},
      {"signs and blanks are not digits", "+1|261|a|\n-1|261|a|\n 1|261|a|\n1 |261|a|\n", {}, false,
       {"+1|261|a|", "-1|261|a|", " 1|261|a|", "1 |261|a|"}},
      {"reference too large", "4294967296|261|a|\n", {}, false, {"4294967296|261|a|"}},
      {"many digits", "99999999999999999999999|261|a|\n", {}, false, {"99999999999999999999999|261|a|"}},
      {"kind too large", "14|70000|big.txt|\n", {}, false, {"14|70000|big.txt|"}},
      {"empty kind", "14||a|\n", {}, false, {"14||a|"}},
      {"name too long", "1|261|" + long_name + "|\n", {}, false, {"1|261|" + long_name + "|"}},
      {"subject too long", "1|261|a|" + long_name + "|\n", {}, false, {"1|261|a|" + long_name + "|"}},
      {"NUL byte", std::string("1|261|a\0b|\n", 11), {}, false, {std::string("1|261|a\0b|", 10)}},
      {"endless line kept cut", endless, {}, false, {endless.substr(0, kInboxUnreadMax)}},
      {"good lines around bad ones", "1|261|a|\nnonsense\n0|252|message.cfg|\n2|262|b|s|",
       {{1, 261, "a", std::nullopt}, {2, 262, "b", "s"}}, true, {"nonsense"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is parsed on its own, so one case's update flag or rejected lines cannot leak into
    // the next.
    const InboxList list = xch_parseinboxlist(c.text);
    EXPECT_EQ(list.entries, c.entries);
    EXPECT_EQ(list.update_waiting, c.update_waiting);
    EXPECT_EQ(list.unread, c.unread);
  }
}

}  // namespace
