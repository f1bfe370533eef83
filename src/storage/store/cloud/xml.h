// A small XML reader for the response bodies of the S3 and Azure Blob APIs: elements, their
// character data and children. Attributes, comments and processing instructions are skipped;
// document type declarations are refused (no entity expansion beyond the predefined five and
// character references). Nesting is capped, so hostile input cannot exhaust the stack.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace korvel::cloud {

struct XmlElement {
    std::string name;   // as written, including any namespace prefix
    std::string text;   // decoded character data directly inside this element
    std::vector<XmlElement> children;

    // The first child with this name, or null.
    const XmlElement* child(std::string_view child_name) const;
    // The text of the first child with this name, or empty.
    std::string child_text(std::string_view child_name) const;
    // Every child with this name, in document order.
    std::vector<const XmlElement*> all(std::string_view child_name) const;
};

// The root element of a document, or a short reason why it is not well-formed.
Result<XmlElement, std::string> parse_xml(std::string_view doc);

// Escapes text for element content or attribute values.
std::string xml_escape(std::string_view text);

}  // namespace korvel::cloud
