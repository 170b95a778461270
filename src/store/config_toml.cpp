#include "store/config_toml.hpp"

#include "core/ipc/field_kinds.hpp"
#include "core/ipc/record_tables.hpp"
#include "store/toml_text.hpp"

namespace vorn {
namespace {

std::string toml_string_array(std::span<const std::string> texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += toml_string(texts[i]);
  }
  return out + "]";
}

}  // namespace

void serialize_responders_toml(std::span<const ResponderRule> rules, TomlDocument& doc) {
  if (rules.empty()) {
    doc.top += "responders = []\n";
    return;
  }
  for (const ResponderRule& rule : rules) {
    doc.tables += "\n[[responders]]\n";
    doc.tables += "pattern = " + toml_string(rule.pattern) + "\n";
    doc.tables += "reply = " + toml_string(rule.reply) + "\n";
    doc.tables += rule.enter ? "enter = true\n" : "enter = false\n";
  }
}

// The keys and their order come from the settings' JSON table; numbers and
// booleans have the same text in TOML as in JSON.
std::string config_to_toml(const Config& config) {
  TomlDocument doc;
  for (const wire::FieldDesc& f : wire::record_desc<Config>().fields) {
    const void* value = f.at(const_cast<Config*>(&config));
    if (f.key == "responders") {
      serialize_responders_toml(config.responders, doc);
      continue;
    }
    doc.top += toml_key(f.key) + " = ";
    if (f.kind == &wire::kText) {
      doc.top += toml_string(*static_cast<const std::string*>(value));
    } else if (f.kind == &wire::kStrList) {
      doc.top += toml_string_array(*static_cast<const std::vector<std::string>*>(value));
    } else {
      f.kind->write(doc.top, value);
    }
    doc.top += '\n';
  }
  return doc.render();
}

}  // namespace vorn
