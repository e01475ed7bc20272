/*
 * Tests the WebDAV XML helpers, the per-user dead property store and Basic credential parsing,
 * each through its public calls on inputs built inline. The XML cases run from parsing through
 * name resolution to fragments that must reparse on their own. The property cases drive one
 * davDeadProps through Apply, Copy, Move and Remove in order, so each later check depends on the
 * earlier steps.
 */
#include "internal/webdav/xml.h"

#include <gtest/gtest.h>

#include "internal/webdav/auth.h"
#include "internal/webdav/properties.h"

namespace orventa::webdav {
namespace {

// Each body here must fail with an error wrapping ErrDavBadXML: empty, unclosed, a document type
// declaration with or without an internal subset, an undeclared prefix, a prefix bound to the
// empty namespace, and text with no element.
TEST(ParseDavXML, RefusesWhatMustNotBeRead) {
  std::string nested;
  // 100 levels is past kDavXMLMaxDepth of 64, yet the body stays well-formed, so only the depth
  // limit can refuse it.
  for (int i = 0; i < 100; ++i) nested += "<a>";
  for (int i = 0; i < 100; ++i) nested += "</a>";
  const char* bad[] = {
      "",
      "<a>",
      "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
      "<!DOCTYPE a SYSTEM \"http://example.com/a.dtd\"><a/>",
      "<D:a xmlns:D=\"DAV:\"><x:b/></D:a>",
      "<D:a xmlns:D=\"DAV:\"><x:b xmlns:x=\"\"/></D:a>",
      "text only",
  };
  for (const char* body : bad) {
    auto doc = parseDavXML(body);
    EXPECT_FALSE(doc) << body;
    if (!doc) {
      EXPECT_TRUE(doc.error().Is(ErrDavBadXML));
    }
  }
  // Only failure is checked for the deep and oversized bodies, not which error they wrap.
  EXPECT_FALSE(parseDavXML(nested));
  // One byte over kDavXMLMaxBody.
  EXPECT_FALSE(parseDavXML(std::string(kDavXMLMaxBody + 1, ' ')));
}

TEST(ParseDavXML, ResolvesNamespaces) {
  auto doc = parseDavXML(
      "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\" xmlns:z=\"urn:z\"><prop><getetag/><z:colour/>"
      "<plain xmlns=\"\"/></prop></propfind>");
  ASSERT_TRUE(doc) << doc.error().message();
  pugi::xml_node root = (*doc)->document_element();
  EXPECT_TRUE(isDavElement(root, "propfind"));
  // The first child element of propfind is prop. Its three children cover the default namespace, a
  // declared prefix, and a default reset to empty, which resolves to an empty ns rather than
  // failing.
  auto props = davChildElements(davChildElements(root)[0]);
  ASSERT_EQ(props.size(), 3u);
  EXPECT_EQ(*davElementName(props[0]), (davName{"DAV:", "getetag"}));
  EXPECT_EQ(*davElementName(props[1]), (davName{"urn:z", "colour"}));
  EXPECT_EQ(*davElementName(props[2]), (davName{"", "plain"}));
}

TEST(DavFragment, CarriesTheNamespacesInScope) {
  auto doc = parseDavXML(
      "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:z=\"urn:z\" xmlns=\"urn:default\"><D:set><D:prop>"
      "<z:value><inner attr=\"a&amp;b\">x &lt; y \xF0\x9F\x98\x80</inner></z:value></D:prop></D:set>"
      "</D:propertyupdate>");
  ASSERT_TRUE(doc);
  // Walks down propertyupdate, set and prop to z:value. first_child lands on elements only because
  // the body has no whitespace between tags.
  pugi::xml_node value = (*doc)->document_element().first_child().first_child().first_child();
  // The z prefix and the default namespace are declared only on the root, so the fragment must
  // carry both. The escaped attribute, the entity and the four-byte UTF-8 character check that
  // content survives the round trip.
  const std::string frag = davFragment(value);
  // Reparsed on its own, it means the same.
  auto again = parseDavXML(frag);
  ASSERT_TRUE(again) << frag;
  pugi::xml_node v = (*again)->document_element();
  EXPECT_EQ(*davElementName(v), (davName{"urn:z", "value"}));
  EXPECT_EQ(*davElementName(v.first_child()), (davName{"urn:default", "inner"}));
  EXPECT_STREQ(v.first_child().attribute("attr").value(), "a&b");
  EXPECT_STREQ(v.first_child().text().get(), "x < y \xF0\x9F\x98\x80");
}

TEST(DavXML, EscapingAndEmptyElements) {
  EXPECT_EQ(xmlEscape("a<b>&\"'"), "a&lt;b&gt;&amp;&quot;&apos;");
  EXPECT_EQ(davEmptyElement({"DAV:", "getetag"}), "<D:getetag/>");
  // An empty namespace still gets xmlns="" so the element stays out of any default namespace
  // around it.
  EXPECT_EQ(davEmptyElement({"", "x"}), "<x xmlns=\"\"/>");
  // Other namespaces get prefix P, and the namespace value is escaped like any attribute value.
  EXPECT_EQ(davEmptyElement({"urn:a&b", "x"}), "<P:x xmlns:P=\"urn:a&amp;b\"/>");
}

TEST(DavDeadProps, FollowResourcesAndStayPerUser) {
  davDeadProps props;
  const davName colour{"urn:z", "colour"};
  ASSERT_TRUE(props.Apply(1, "a/f", {{colour, false, "<z:colour xmlns:z=\"urn:z\">blue</z:colour>"}}));
  ASSERT_TRUE(props.Apply(1, "a", {{colour, false, "<z:colour xmlns:z=\"urn:z\">red</z:colour>"}}));
  // "ab" begins with the same text as "a" but is a sibling, and the Move checks below show it
  // stays where it is.
  ASSERT_TRUE(props.Apply(1, "ab", {{colour, false, "<z:colour xmlns:z=\"urn:z\">green</z:colour>"}}));
  EXPECT_TRUE(props.Get(2, "a/f").empty());

  // true also carries the properties below the source, such as c/f. false copies only the resource
  // itself.
  props.Copy(1, "a", "c", true);
  EXPECT_EQ(props.Get(1, "c/f").size(), 1u);
  props.Copy(1, "a", "d", false);
  EXPECT_EQ(props.Get(1, "d").size(), 1u);
  EXPECT_TRUE(props.Get(1, "d/f").empty());

  props.Move(1, "a", "m");
  EXPECT_TRUE(props.Get(1, "a/f").empty());
  EXPECT_EQ(props.Get(1, "m/f").at(colour), "<z:colour xmlns:z=\"urn:z\">blue</z:colour>");
  EXPECT_EQ(props.Get(1, "ab").size(), 1u);  // a sibling, not below "a"

  // A removal entry deletes the property; its value is left empty.
  ASSERT_TRUE(props.Apply(1, "m", {{colour, true, ""}}));
  EXPECT_TRUE(props.Get(1, "m").empty());
  props.Remove(1, "m");
  EXPECT_TRUE(props.Get(1, "m/f").empty());
}

TEST(DavDeadProps, RefusesPastTheLimitWithoutChangingAnything) {
  davDeadProps props;
  // With half the limit already stored, the second batch (another half plus "small") goes past it.
  // The whole batch is refused, including the small entry, and user 2's separate allowance is
  // untouched.
  const std::string big(davDeadProps::kMaxBytesPerUser / 2, 'x');
  ASSERT_TRUE(props.Apply(1, "f", {{{"urn:z", "a"}, false, big}}));
  auto s = props.Apply(1, "g", {{{"urn:z", "b"}, false, big}, {{"urn:z", "c"}, false, "small"}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrDavPropsFull));
  EXPECT_TRUE(props.Get(1, "g").empty());
  EXPECT_TRUE(props.Apply(2, "g", {{{"urn:z", "b"}, false, big}}));  // another user's room
}

TEST(ParseBasicAuth, Forms) {
  auto c = parseBasicAuth("Basic YWxpY2U6czNjcjN0OndpdGg6Y29sb25z");  // alice:s3cr3t:with:colons
  ASSERT_TRUE(c);
  EXPECT_EQ(c->username, "alice");
  // Only the first colon splits, so the password keeps its remaining colons.
  EXPECT_EQ(c->password, "s3cr3t:with:colons");
  EXPECT_TRUE(parseBasicAuth("basic YTpi"));  // a:b, scheme in any case
  auto empty = parseBasicAuth("Basic Og==");  // ":"
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->username, "");
  // An empty header, a missing or wrong scheme, no space after the scheme, and payloads that are
  // malformed base64 or decode to no usable pair are all refused.
  for (const char* bad : {"", "Basic", "Basic ", "Bearer YTpi", "Basic YWxpY2U=", "Basic YTpi=", "Basic ***",
                          "Basic YT=pi", "BasicYTpi"}) {
    EXPECT_FALSE(parseBasicAuth(bad)) << bad;
  }
}

}  // namespace
}  // namespace orventa::webdav
