/*
 * Feeds whole documents to the listing reader and compares either the names and marker it returns
 * or the exact error text. The accepted documents cover what is matched, what is skipped and how
 * entities are replaced; the refused ones pin the byte offset too, so moving the reader's cursor
 * before an error is raised shows up here.
 */
#include "signer/escrow/blob_listing.h"

#include <gtest/gtest.h>

namespace korvel::signer {
namespace {

TEST(BlobListing, ReadsNamesAndMarker) {
  struct Case {
    std::string xml;
    std::vector<std::string> names;
    std::string marker;
  };
  // Names are expected in document order, so "b.json" stays before "a.json"; sorting is left to
  // the store's List.
  const std::vector<Case> cases = {
      {R"(<?xml version="1.0" encoding="utf-8"?><EnumerationResults ServiceEndpoint="http://x/" ContainerName="c">)"
       R"(<MaxResults>5000</MaxResults><Blobs><Blob><Name>b.json</Name><Properties><Content-Length>3</Content-Length>)"
       R"(</Properties></Blob><Blob><Name>a.json</Name></Blob></Blobs><NextMarker/></EnumerationResults>)",
       {"b.json", "a.json"},
       ""},
      // Any root; entities, character references and CDATA; the marker.
      {"<R><Blobs><Blob><Name>a&amp;b&#46;&#x41;<![CDATA[<c>]]></Name></Blob></Blobs>"
       "<NextMarker>2!m&lt;</NextMarker></R>",
       {"a&b.A<c>"},
       "2!m<"},
      // Only Blobs/Blob/Name directly under the root counts; nested text is skipped.
      {"<R><Name>x</Name><Blobs><Name>y</Name><Blob><Name>z<i>q</i></Name><Snapshot><Name>s</Name>"
       "</Snapshot></Blob><BlobPrefix><Name>p/</Name></BlobPrefix></Blobs><X><NextMarker>no</"
       "NextMarker></X></R>",
       {"z"},
       ""},
      {"<!-- c --><!DOCTYPE r [<!ELEMENT r ANY>]>\n<R a='1' "
       "b=\"2\"><Blobs><Blob><Name/></Blob></Blobs></R>trailing junk",
       {""},
       ""},
      {"<a:R xmlns:a=\"u\"><a:Blobs><a:Blob><a:Name>n</a:Name></a:Blob></a:Blobs></a:R>",
       {"n"},
       ""},
      {"<R/>", {}, ""},
  };
  for (const Case& c : cases) {
    Result<BlobListing> got = ParseBlobListing(c.xml);
    ASSERT_TRUE(got) << c.xml << ": " << got.error().text();
    EXPECT_EQ(got->names, c.names) << c.xml;
    EXPECT_EQ(got->next_marker, c.marker) << c.xml;
  }
}

TEST(BlobListing, RefusesBrokenDocuments) {
  struct Case {
    std::string xml, err;
  };
  // Offsets count from 0 and show where the reader stood: "&nbsp;" fails at its "&", byte 3, while
  // "<R a>" fails at byte 4, after the attribute's name, where "=" was due. The encoding error has
  // no offset.
  const std::vector<Case> cases = {
      {"", "xml: no root element at byte 0"},
      {"just text", "xml: no root element at byte 0"},
      {"<R><Blobs>", "xml: unexpected end of input at byte 10"},
      {"<R><Blobs></R>", "xml: element <Blobs> closed by </R> at byte 13"},
      {"<R>&nbsp;</R>", "xml: invalid character entity &nbsp; at byte 3"},
      {"<R>&#0;</R>", "xml: invalid character entity &#0; at byte 3"},
      {"<R a>", "xml: attribute without value at byte 4"},
      {"<R a=1>", "xml: unquoted attribute at byte 5"},
      {"</R>", "xml: unexpected end element at byte 0"},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><R/>", "xml: encoding \"utf-16\" isn't UTF-8"},
      {"<R><![CDATA[x</R>", "xml: unterminated CDATA section at byte 3"},
  };
  for (const Case& c : cases) {
    Result<BlobListing> got = ParseBlobListing(c.xml);
    ASSERT_FALSE(got) << c.xml;
    EXPECT_EQ(got.error().text(), c.err) << c.xml;
  }
}

}  // namespace
}  // namespace korvel::signer
