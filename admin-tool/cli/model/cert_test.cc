/*
 * Builds summary documents and the blocks expected from them, then compares FormatCert and
 * CertValidityWarnings with those texts, with no server or keystore. Entry makes one certificate,
 * Summary wraps entries in a document, and Block gives the printed form of the same entry. The
 * fixed values of Entry and Block must agree, so a change to one needs the same in the other.
 */
#include "admin-tool/cli/model/cert.h"

#include <gtest/gtest.h>

namespace yub::admin::model {
namespace {

// not_before is pasted in as raw JSON, quotes included, so a case can give null, a number or a
// malformed stamp; an empty string leaves the field out.
std::string Entry(const std::string& cn, const std::string& not_before = "\"2024-03-01T10:00:00Z\"") {
  std::string nb = not_before.empty() ? "" : "\"not_before\":" + not_before + ",";
  return "{\"conutry\":\"US\",\"org_unit\":\"TestUnit\",\"org_name\":\"Halvek, Inc.\",\"locality\":\"L\","
         "\"province\":\"P\",\"common\":\"" + cn + "\"," + nb +
         "\"not_after\":\"2029-03-01T10:00:00Z\",\"friendlyname\":\"fn\"}";
}

std::string Summary(const std::vector<std::string>& entries) {
  std::string list;
  // The comma goes before each entry but the first, so no entries give an empty list.
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  return "{\"alias\":\"al\",\"cert_list\":[" + list + "],\"password\":\"Pw!1\",\"path\":\"/c/zomi-keystore.p12\"}";
}

// Unlike in Entry, not_before is the printed form, without quotes.
std::string Block(int n, const std::string& cn, const std::string& not_before = "2024-03-01 10:00:00 +0000 UTC") {
  return "\tCertificate[" + std::to_string(n) + "]\n\t\tCommonName\t\t: " + cn +
         "\n\t\tOrganization\t\t: Halvek, Inc.\n\t\tOrganizationalUnit\t: TestUnit\n\t\tLocality\t\t: L\n"
         "\t\tProvince\t\t: P\n\t\tCountry\t\t\t: US\n\t\tNot Before\t\t: " + not_before +
         "\n\t\tNot After\t\t: 2029-03-01 10:00:00 +0000 UTC\n\t\tFriendlyName\t\t: fn\n";
}

const std::string kPath = "[Path]\n\t/c/zomi-keystore.p12\n";

TEST(CertFormat, PrintsTheSummaryBlock) {
  struct Case {
    std::string summary;
    bool with_password;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {Summary({Entry("a")}), false, "[Summary]\n" + Block(0, "a") + kPath},
           // one password line after the last certificate of a chain
           {Summary({Entry("a"), Entry("b"), Entry("c")}), true,
            "[Summary]\n" + Block(0, "a") + Block(1, "b") + Block(2, "c") + "\t\tPassword\t\t: Pw!1\n" + kPath},
           {Summary({}), true, "[Summary]\n\t\tPassword\t\t: Pw!1\n" + kPath},
           {Summary({}), false, "[Summary]\n" + kPath},
           // missing or null stamps are the zero time; fractions only when not zero; offsets kept
           {Summary({Entry("a", "")}), false, "[Summary]\n" + Block(0, "a", "0001-01-01 00:00:00 +0000 UTC") + kPath},
           {Summary({Entry("a", "null")}), false,
            "[Summary]\n" + Block(0, "a", "0001-01-01 00:00:00 +0000 UTC") + kPath},
           {Summary({Entry("a", "\"2024-03-01T10:00:00.500Z\"")}), false,
            "[Summary]\n" + Block(0, "a", "2024-03-01 10:00:00.5 +0000 UTC") + kPath},
           {Summary({Entry("a", "\"2024-03-01T10:00:00.000Z\"")}), false, "[Summary]\n" + Block(0, "a") + kPath},
           {Summary({Entry("a", "\"2024-03-01T12:00:00+02:00\"")}), false,
            "[Summary]\n" + Block(0, "a", "2024-03-01 12:00:00 +0200 +0200") + kPath},
       }) {
    auto out = FormatCert(c.summary, c.with_password);
    // ASSERT ends the test here when there is no value, before *out is read.
    ASSERT_TRUE(out) << c.summary << "\n" << out.error().Text();
    EXPECT_EQ(*out, c.want) << c.summary;
  }
}

TEST(CertFormat, ImportWarnsOfCertificatesOutOfTheirDates) {
  const std::string summary =
      R"({"cert_list":[{"common":"old","not_before":"2020-01-01T00:00:00Z","not_after":"2021-01-01T00:00:00Z"},)"
      R"({"common":"now","not_before":"2020-01-01T00:00:00Z","not_after":"2040-01-01T00:00:00Z"},)"
      R"({"common":"early","not_before":"2039-01-01T00:00:00Z","not_after":"2040-01-01T00:00:00Z"}]})";
  // A moment after the end of "old", inside the dates of "now" and before the start of "early".
  const long long now = 1906934400;  // 2030-06-05
  EXPECT_EQ(CertValidityWarnings(summary, now),
            "Warning: the certificate \"old\" expired on 2021-01-01T00:00:00Z\n"
            "Warning: the certificate \"early\" is not valid before 2039-01-01T00:00:00Z\n");
  // 1609459200 is 2021-01-01T00:00:00Z, the not_after of "old"; one second earlier that
  // certificate is still in its dates and "early" alone is reported.
  EXPECT_EQ(CertValidityWarnings(summary, 1609459200 - 1), "Warning: the certificate \"early\" is not valid before "
                                                           "2039-01-01T00:00:00Z\n");  // "old" still valid
  EXPECT_EQ(CertValidityWarnings("not json", now), "");
}

TEST(CertFormat, BadDocumentsAreDecodeErrors) {
  // In turn: broken JSON, an array, an empty stamp, a blank in place of the T, month 13, a number
  // as stamp, a number as name and an object as list.
  for (const std::string& bad : {
           std::string("not json"),
           std::string("[1]"),
           Summary({Entry("a", "\"\"")}),
           Summary({Entry("a", "\"2024-03-01 10:00:00Z\"")}),
           Summary({Entry("a", "\"2024-13-01T10:00:00Z\"")}),
           Summary({Entry("a", "5")}),
           std::string("{\"cert_list\":[{\"common\":7}]}"),
           std::string("{\"cert_list\":{}}"),
       }) {
    auto out = FormatCert(bad, false);
    ASSERT_FALSE(out) << bad;
    EXPECT_EQ(out.error().kind, Kind::kDecode) << bad;
    EXPECT_TRUE(out.error().Text().starts_with("Decode error: ")) << out.error().Text();
  }
}

}  // namespace
}  // namespace yub::admin::model
