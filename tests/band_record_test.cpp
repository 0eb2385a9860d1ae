// The band record beside a signature set: its exact words, that the set's reader reads a file
// with it as the same set, where in a file it counts, records refused as not well formed, and
// the rule that applies it to a source.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sig_test_util.h"
#include "sigset/band_record.h"
#include "sigset/sigfile.h"
#include "sigset/sigset.h"

// Each test builds a record or the text of one in memory, passes it through the band record
// functions and compares exact words, statuses and messages. Two helpers carry most of the
// traffic: one turns a record into its written line, the other puts text in a temporary file and
// reads it back into plain vectors. Records are initialised before use, and their contents must be
// copied out before release. Reader and matcher messages are gathered in a string.
extern "C" int band_record_c_header_check(void);

namespace {

using gmmsig::test::exact_text;
using gmmsig::test::memory_text;
using gmmsig::test::read_text;

// One complete class that ends with its closing tag, so text appended to this constant lands at
// set level. Cutting the last tag off leaves the class open.
const char kSet[] =
    "title: three bands\n"
    "nbands: 3\n"
    "class:\n"
    " classnum: 1\n"
    " classtitle: water\n"
    " classtype: 1\n"
    " subclass:\n"
    "  pi: 1\n"
    "  means: 1 2 3\n"
    "  covar:\n"
    "    1 0 0\n"
    "    0 1 0\n"
    "    0 0 1\n"
    " endsubclass:\n"
    "endclass:\n";

// The user pointer must be a std::string. Appending copies the text, which is valid only during
// the call, and keeps several messages in order.
void collect(void *user, const char *text) { static_cast<std::string *>(user)->append(text); }

// An ignored or absent record still gives GMMSIG_OK, so the status alone does not tell whether one
// was found; empty positions do.
struct Read {
  int status;
  std::vector<int> positions;
  std::vector<std::string> descriptions;
  std::string messages;
};

Read read_record(const std::string &text, int nbands) {
  FILE *f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  // The stream was just written, and C requires a repositioning before the same stream is read; it
  // also brings the reader back to the start.
  std::rewind(f);
  GmmsigBandRecord r;
  gmmsig_band_record_init(&r);
  Read out;
  out.status = gmmsig_band_record_read(f, nbands, &r, collect, &out.messages);
  std::fclose(f);
  for (int i = 0; i < r.nbands; ++i) {
    out.positions.push_back(r.positions[i]);
    // Needs a non-null pointer even for a band without a description, which the record holds as an
    // empty string.
    out.descriptions.push_back(r.descriptions[i]);
  }
  gmmsig_band_record_release(&r);
  return out;
}

std::string record_line(const std::vector<int> &positions, const std::vector<const char *> &d) {
  GmmsigBandRecord r;
  gmmsig_band_record_init(&r);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this function
  // returns a string.
  EXPECT_EQ(gmmsig_band_record_set(&r, static_cast<int>(positions.size()), positions.data(),
                                   d.empty() ? nullptr : d.data()),
            GMMSIG_OK);
  std::string line =
      memory_text([&r](FILE *f) { EXPECT_EQ(gmmsig_band_record_write(f, &r), GMMSIG_OK); });
  gmmsig_band_record_release(&r);
  return line;
}

TEST(BandRecord, WordsRoundTripAndTheSetReadsTheSame) {
  // Descriptions that would act as tags or split into words, text that is not UTF-8, UTF-8 that
  // stays as it is, and a band without one.
  const std::vector<const char *> descriptions = {"near infrared",    "title:", "50%\tcover",
                                                  "caf\xC3\xA9=\xFF", "",       nullptr};
  const std::vector<int> positions = {4, 3, 2, 1, 7, 6};
  const std::string line = record_line(positions, descriptions);
  // Space, colon, tab, percent and the stray byte FF are escaped, while the valid UTF-8 pair and
  // the equals sign inside a description stay. The empty and the null description both leave a
  // bare position.
  EXPECT_EQ(line,
            "fitted-bands 6 4=near%20infrared 3=title%3A 2=50%25%09cover 1=caf\xC3\xA9=%FF 7 6\n");

  // The same set, with the record written after it, reads as the same set.
  SigSet plain, with;
  read_text(kSet, &plain);
  std::string printed;
  read_text(std::string(kSet) + line, &with, &printed);
  EXPECT_EQ(exact_text(&with), exact_text(&plain));
  EXPECT_EQ(printed, "get_class\n");
  gmmsig_sigset_release(&plain);
  gmmsig_sigset_release(&with);

  // The count is held against the 6 passed here, not against the set's own "nbands: 3".
  const Read r = read_record(std::string(kSet) + line, 6);
  EXPECT_EQ(r.status, GMMSIG_OK);
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(r.positions, positions);
  EXPECT_EQ(r.descriptions, (std::vector<std::string>{"near infrared", "title:", "50%\tcover",
                                                      "caf\xC3\xA9=\xFF", "", ""}));
}

TEST(BandRecord, CountsOnlyAtSetLevelAfterTheLastClass) {
  const std::string record = "fitted-bands 3 1 2 3\n";
  const std::string no_end = std::string(kSet).substr(0, std::string(kSet).rfind("endclass:"));
  struct Case {
    const char *what;
    std::string text;
    bool found;
  } cases[] = {
      {"after the set", std::string(kSet) + record, true},
      {"before the set's class", record + kSet, false},
      {"inside an open class", no_end + record, false},
      {"in a class title", std::string(kSet) + "class:\n classtitle: " + record + "endclass:\n",
       false},
      {"in the set title", "title: " + record + kSet, false},
      {"without a record", kSet, false},
  };
  for (const Case &c : cases) {
    const Read r = read_record(c.text, 3);
    EXPECT_EQ(r.status, GMMSIG_OK) << c.what;
    EXPECT_EQ(r.positions.size(), c.found ? 3u : 0u) << c.what;
    // A record in the wrong place is passed over silently, unlike a malformed one, which is
    // reported.
    EXPECT_EQ(r.messages, "") << c.what;
  }
}

TEST(BandRecord, NotWellFormedIsIgnoredWithAMessage) {
  struct Case {
    const char *record;
    const char *why;
  } cases[] = {
      {"fitted-bands 2 1 2", "a count of \"2\" bands for a set of 3"},
      {"fitted-bands", "no band count"},
      {"fitted-bands 3 1 2", "ends after 2 of its 3 bands"},
      {"fitted-bands 3 1 0 2", "band 2 is \"0\", not a band number"},
      {"fitted-bands 3 1 x=a 2", "band 2 is \"x=a\""},
      {"fitted-bands 3 1 2=a%2 3", "band 2 has a bad %-escape"},
      {"fitted-bands 3 1 2=a%00 3", "band 2 has a bad %-escape"},
  };
  for (const Case &c : cases) {
    const Read r = read_record(std::string(kSet) + c.record + "\n", 3);
    EXPECT_EQ(r.status, GMMSIG_OK) << c.record;
    EXPECT_TRUE(r.positions.empty()) << c.record;
    // rfind with start 0 can match only at the beginning, so this checks the prefix.
    EXPECT_EQ(r.messages.rfind("band record ignored: ", 0), 0u) << r.messages;
    EXPECT_NE(r.messages.find(c.why), std::string::npos) << r.messages;
  }
}

TEST(BandRecord, MatchFollowsTheRecordAndRefusesContradictions) {
  GmmsigBandRecord r;
  gmmsig_band_record_init(&r);
  const int positions[] = {3, 1};
  const char *recorded[] = {"red", ""};
  ASSERT_EQ(gmmsig_band_record_set(&r, 2, positions, recorded), GMMSIG_OK);
  struct Case {
    const char *what;
    int source_nbands;
    std::vector<const char *> source;  // empty: no descriptions
    int status;
    const char *message;
  } cases[] = {
      {"same descriptions", 3, {"blue", "green", "red"}, GMMSIG_OK, ""},
      {"no descriptions", 3, {}, GMMSIG_OK, ""},
      {"band 3 undescribed", 4, {"a", "b", "", "d"}, GMMSIG_OK, ""},
      {"reordered",
       3,
       {"red", "green", "blue"},
       GMMSIG_BANDS_CONTRADICT,
       "scene.tif band 3 is \"blue\", but classes.sig was fitted on band 3 \"red\""},
      {"too few bands",
       2,
       {},
       GMMSIG_BANDS_CONTRADICT,
       "classes.sig was fitted on band 3 of its source; scene.tif has 2 bands"},
  };
  for (const Case &c : cases) {
    int bands[2] = {0, 0};
    std::string messages;
    const int status =
        gmmsig_band_record_match(&r, c.source_nbands, c.source.empty() ? nullptr : c.source.data(),
                                 "scene.tif", "classes.sig", bands, collect, &messages);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(messages, c.message) << c.what;
    if (status == GMMSIG_OK) {
      // The result follows the record's order, not the source's: 3 first, then 1.
      EXPECT_EQ(bands[0], 3);
      EXPECT_EQ(bands[1], 1);
    }
  }
  gmmsig_band_record_release(&r);
}

TEST(BandRecord, RefusedArguments) {
  GmmsigBandRecord r;
  gmmsig_band_record_init(&r);
  const int zero[] = {0};
  EXPECT_EQ(gmmsig_band_record_set(&r, 1, zero, nullptr), GMMSIG_REJECTED);
  EXPECT_EQ(gmmsig_band_record_set(&r, 0, zero, nullptr), GMMSIG_REJECTED);
  EXPECT_EQ(r.nbands, 0);
  EXPECT_EQ(gmmsig_band_record_write(stdout, &r), GMMSIG_REJECTED);
  int bands[1];
  // The record is still empty after the refused calls, and that is what is refused here: one
  // source band, no descriptions and no callback are acceptable.
  EXPECT_EQ(gmmsig_band_record_match(&r, 1, nullptr, "a", "b", bands, nullptr, nullptr),
            GMMSIG_REJECTED);
  EXPECT_EQ(gmmsig_band_record_read(nullptr, 1, &r, nullptr, nullptr), GMMSIG_REJECTED);
}

TEST(BandRecord, HeaderCompilesAndWorksAsC) { EXPECT_TRUE(band_record_c_header_check()); }

}  // namespace
