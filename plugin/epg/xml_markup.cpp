// XmlMarkup (see xml_markup.h).
#include "plugin/epg/xml_markup.h"

namespace {

void AppendEscapedText(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

void AppendEscapedAttribute(std::string& out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\t':
        out += "&#09;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

void XmlMarkup::Declaration() { text_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"; }

void XmlMarkup::FinishStartTag() {
  if (startTagOpen_) text_ += '>';
  startTagOpen_ = false;
}

void XmlMarkup::StartElement(std::string_view name) {
  FinishStartTag();
  text_ += '<';
  text_ += name;
  open_.emplace_back(name);
  startTagOpen_ = true;
}

void XmlMarkup::Attribute(std::string_view name, std::string_view value) {
  if (!startTagOpen_) return;  // only right after StartElement
  text_ += ' ';
  text_ += name;
  text_ += "=\"";
  AppendEscapedAttribute(text_, value);
  text_ += '"';
}

void XmlMarkup::Text(std::string_view text) {
  if (open_.empty()) return;
  FinishStartTag();
  AppendEscapedText(text_, text);
}

void XmlMarkup::EndElement() {
  if (open_.empty()) return;
  if (startTagOpen_) {
    text_ += "/>";
    startTagOpen_ = false;
  } else {
    text_ += "</" + open_.back() + '>';
  }
  open_.pop_back();
}

std::string XmlMarkup::Closed() const {
  XmlMarkup copy = *this;
  while (!copy.open_.empty()) copy.EndElement();
  return std::move(copy.text_);
}
