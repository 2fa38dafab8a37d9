#include "Proto/UsetJson.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <charconv>
#include <cmath>
#include <memory>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

class Printer {
 public:
  explicit Printer(std::string* out) : _out(*out) {}

  bool message(const Message& m, int level) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    if (d->file()->name().rfind("google/protobuf/", 0) == 0) return false;  // well-known types
    bool first = true;
    _out += '{';
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (!printable(f)) return false;
      if (!f->is_repeated() && f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !r->HasField(m, f)) continue;
      _out += first ? "\n" : ",\n";
      first = false;
      indent(level + 1);
      _out += '"';
      _out += f->name();
      _out += "\": ";
      if (!f->is_repeated()) {
        if (!value(m, f, -1, level + 1)) return false;
        continue;
      }
      const int n = r->FieldSize(m, f);
      if (n == 0) {
        _out += "[]";
        continue;
      }
      _out += "[\n";
      for (int j = 0; j < n; ++j) {
        if (j > 0) _out += ",\n";
        indent(level + 2);
        if (!value(m, f, j, level + 2)) return false;
      }
      _out += '\n';
      indent(level + 1);
      _out += ']';
    }
    // Nothing printed: protobuf's form of an empty object is not one this printer knows.
    if (first) return false;
    _out += '\n';
    indent(level);
    _out += '}';
    return true;
  }

 private:
  static bool printable(const FieldDescriptor* f) {
    if (f->containing_oneof() || f->is_map()) return false;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_UINT32:
      case FieldDescriptor::CPPTYPE_FLOAT:
      case FieldDescriptor::CPPTYPE_BOOL:
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return true;
      case FieldDescriptor::CPPTYPE_STRING:
        return f->type() == FieldDescriptor::TYPE_STRING;
      default:
        return false;
    }
  }

  // Field f of m (element `index` of a repeated field, -1 for a singular one).
  bool value(const Message& m, const FieldDescriptor* f, int index, int level) {
    const Reflection* r = m.GetReflection();
    const bool rep = index >= 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        number(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
        return true;
      case FieldDescriptor::CPPTYPE_UINT32:
        number(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
        return true;
      case FieldDescriptor::CPPTYPE_FLOAT:
        floating(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
        return true;
      case FieldDescriptor::CPPTYPE_BOOL:
        _out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
        return true;
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& s =
            rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
        return text(m, f, s);
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return message(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), level);
      default:
        return false;
    }
  }

  template <typename Int>
  void number(Int v) {
    char buf[16];
    _out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }

  // Finite values with 6 significant digits ("%.6g") when they read back as the same float,
  // else with 9 ("%.9g"); a subnormal value always with 9 (protobuf's reading back refuses
  // every subnormal result as out of range). Values that are not finite as the quoted names
  // protobuf gives them. to_chars with a precision writes printf's digits, without the locale.
  void floating(float v) {
    if (std::isnan(v)) {
      _out += "\"NaN\"";
    } else if (std::isinf(v)) {
      _out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else if (v == 0.0f) {
      _out += std::signbit(v) ? "-0" : "0";
    } else {
      char buf[32];
      char* end = buf;
      if (std::isnormal(v)) {
        end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6).ptr;
        float back = 0.0f;
        const std::from_chars_result read = std::from_chars(buf, end, back);
        if (read.ec != std::errc() || read.ptr != end || back != v) end = buf;
      }
      if (end == buf) end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 9).ptr;
      _out.append(buf, end);
    }
  }

  // Printable ASCII other than the characters protobuf escapes goes as it is; any other text
  // is escaped by protobuf (a message holding only this value, printed compactly), which also
  // treats malformed UTF-8 as it does in the whole document.
  bool text(const Message& m, const FieldDescriptor* f, const std::string& s) {
    bool plain = true;
    for (const char c : s) {
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '<' || c == '>') {
        plain = false;
        break;
      }
    }
    if (plain) {
      _out += '"';
      _out += s;
      _out += '"';
      return true;
    }
    std::unique_ptr<Message> one(m.New());
    if (f->is_repeated()) {
      one->GetReflection()->AddString(one.get(), f, s);
    } else {
      one->GetReflection()->SetString(one.get(), f, s);
    }
    google::protobuf::util::JsonPrintOptions compact;
    compact.preserve_proto_field_names = true;
    std::string json;
    if (!google::protobuf::util::MessageToJsonString(*one, &json, compact).ok()) return false;
    // {"name":"..."} or {"name":["..."]}
    const std::string head = "{\"" + f->name() + "\":" + (f->is_repeated() ? "[" : "");
    const std::string tail = f->is_repeated() ? "]}" : "}";
    if (json.size() < head.size() + tail.size() + 2 || json.compare(0, head.size(), head) != 0 ||
        json.compare(json.size() - tail.size(), tail.size(), tail) != 0)
      return false;
    _out.append(json, head.size(), json.size() - head.size() - tail.size());
    return true;
  }

  void indent(int level) { _out.append(static_cast<size_t>(level), ' '); }

  std::string& _out;
};

}  // namespace

bool settingsJsonText(const google::protobuf::Message& message, std::string* out) {
  const size_t start = out->size();
  Printer p(out);
  if (p.message(message, 0)) {
    *out += '\n';
    return true;
  }
  out->resize(start);
  return false;
}
