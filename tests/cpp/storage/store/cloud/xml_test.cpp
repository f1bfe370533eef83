#include <gtest/gtest.h>

#include "storage/store/cloud/xml.h"

namespace korvel::cloud {
namespace {

TEST(Xml, ReadsAListingDocument) {
    auto doc = parse_xml(
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<!-- a comment --><Contents><Key>a&amp;b &lt;c&gt; &#x41;&#66;</Key><Size>12</Size></Contents>"
        "<Contents><Key><![CDATA[x<y]]></Key><Size>0</Size></Contents>"
        "<IsTruncated>false</IsTruncated><Empty/></ListBucketResult>");
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(doc->name, "ListBucketResult");
    auto contents = doc->all("Contents");
    ASSERT_EQ(contents.size(), 2u);
    EXPECT_EQ(contents[0]->child_text("Key"), "a&b <c> AB");
    EXPECT_EQ(contents[1]->child_text("Key"), "x<y");
    EXPECT_EQ(doc->child_text("IsTruncated"), "false");
    EXPECT_NE(doc->child("Empty"), nullptr);
    EXPECT_EQ(doc->child("Missing"), nullptr);
}

TEST(Xml, RefusesMalformedAndHostileInput) {
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += "<a>";
    for (int i = 0; i < 100; ++i) deep += "</a>";
    for (const std::string& bad :
         {std::string(""), std::string("<a>"), std::string("<a></b>"), std::string("<a>&bogus;</a>"),
          std::string("<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>"), std::string("<a>&#0;</a>"),
          std::string("<a x=1></a>"), std::string("<a></a><b></b>"), std::string("text"), deep}) {
        EXPECT_FALSE(parse_xml(bad).ok()) << bad.substr(0, 40);
    }
}

TEST(Xml, EscapeRoundTrips) {
    std::string raw = "<a href=\"x\">&'</a>";
    auto doc = parse_xml("<t>" + xml_escape(raw) + "</t>");
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->text, raw);
}

}  // namespace
}  // namespace korvel::cloud
