// XmlMarkup: the listing's XML written straight into UTF-8 text, the way the listing files and
// the XMLTV peers expect it (what pugixml's raw format gave before, byte for byte): no white
// space between elements, an element without content as "<name/>", one with an empty text as
// "<name></name>". Escaping: in text "&", "<" and ">"; in attribute values (always in double
// quotes) "&", "<" and '"', with tab, line feed and carriage return as "&#09;", "&#10;" and
// "&#13;" so that a reader's attribute normalisation keeps them. Names and values are UTF-8
// that XML can carry (the caller replaces what it cannot); names are written as given.
// Not thread-safe: one owner builds one document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class XmlMarkup {
 public:
  // <?xml version="1.0" encoding="UTF-8"?>
  void Declaration();

  // Opens an element inside the current one; its attributes follow, then its content.
  void StartElement(std::string_view name);
  // An attribute of the element just started (before any content).
  void Attribute(std::string_view name, std::string_view value);
  // Character data inside the current element (empty text still gives a start and end tag).
  void Text(std::string_view text);
  // Closes the current element.
  void EndElement();

  // The document so far with every open element closed; the writer stays as it was.
  std::string Closed() const;

 private:
  void FinishStartTag();

  std::string text_;
  std::vector<std::string> open_;  // names of the open elements, innermost last
  bool startTagOpen_ = false;      // the innermost start tag still lacks its ">"
};
