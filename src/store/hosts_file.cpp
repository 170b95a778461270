#include "store/hosts_file.hpp"

#include <fmt/format.h>

#include <functional>

#include "core/utf8.hpp"
#include "store/toml_read.hpp"
#include "store/toml_text.hpp"

namespace vorn {
namespace {

using namespace toml_read;

ReadResult read_opt_text(const toml::node& n, std::string_view key,
                         std::optional<std::string>& out) {
  std::string v;
  if (auto r = read_string(n, key, v); !r) return r;
  out = std::move(v);
  return {};
}

ReadResult read_opt_bool(const toml::node& n, std::string_view key, std::optional<bool>& out) {
  bool v = false;
  if (auto r = read_bool(n, key, v); !r) return r;
  out = v;
  return {};
}

ReadResult read_port(const toml::node& n, std::string_view key, std::uint16_t& out) {
  const auto* i = n.as_integer();
  if (i == nullptr) return type_error(n, key, "an integer from 0 to 65535");
  const std::int64_t v = i->get();
  if (v < 0 || v > 65535) {
    return fmt::format("invalid value: {}, expected an integer from 0 to 65535 for key `{}`{}", v,
                       key, where(n));
  }
  out = static_cast<std::uint16_t>(v);
  return {};
}

ReadResult read_algorithms(const toml::node& n, std::string_view key,
                           std::map<std::string, std::string>& out) {
  const auto* t = n.as_table();
  if (t == nullptr) return type_error(n, key, "a table of strings");
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : *t) {
    const auto* s = v.as_string();
    if (s == nullptr) return type_error(v, fmt::format("{}.{}", key, k.str()), "a string");
    m[std::string(k.str())] = s->get();
  }
  out = std::move(m);
  return {};
}

// The nine facts fields in declaration order.
using FactsField = std::optional<std::string> Facts::*;
constexpr std::pair<std::string_view, FactsField> kFactsFields[] = {
    {"os", &Facts::os},
    {"os_pretty", &Facts::os_pretty},
    {"kernel", &Facts::kernel},
    {"arch", &Facts::arch},
    {"hostname", &Facts::hostname},
    {"last_ok", &Facts::last_ok},
    {"last_addr", &Facts::last_addr},
    {"charmap", &Facts::charmap},
    {"utf8_locale", &Facts::utf8_locale},
};

ReadResult facts_from_toml(const toml::node& n, std::optional<Facts>& out) {
  Facts f;
  if (const auto* t = n.as_table()) {
    for (const auto& [name, field] : kFactsFields) {
      if (const auto* v = t->get(name)) {
        if (auto r = read_opt_text(*v, fmt::format("facts.{}", name), f.*field); !r) return r;
      }
    }
  } else if (const auto* a = n.as_array()) {
    if (a->size() > std::size(kFactsFields)) {
      return fmt::format("invalid length {}, expected at most 9 elements for key `facts`{}",
                         a->size(), where(n));
    }
    for (std::size_t i = 0; i < a->size(); ++i) {
      const auto& [name, field] = kFactsFields[i];
      if (auto r = read_opt_text(*a->get(i), fmt::format("facts.{}", name), f.*field); !r) {
        return r;
      }
    }
  } else {
    return type_error(n, "facts", "a table");
  }
  out = std::move(f);
  return {};
}

using FieldReader = std::function<ReadResult(const toml::node&, Host&)>;

struct HostField {
  std::string_view name;
  FieldReader read;
};

template <class T>
FieldReader member(T Host::*field, ReadResult (*reader)(const toml::node&, std::string_view, T&),
                   std::string_view key) {
  return [=](const toml::node& n, Host& h) { return reader(n, key, h.*field); };
}

// The 24 stored fields in declaration order.
const std::vector<HostField>& host_fields() {
  static const std::vector<HostField> fields = {
      {"alias", member(&Host::alias, read_string, "alias")},
      {"host", member(&Host::host, read_string, "host")},
      {"port", member(&Host::port, read_port, "port")},
      {"user", member(&Host::user, read_string, "user")},
      {"key", member(&Host::key, read_opt_text, "key")},
      {"key_name", member(&Host::key_name, read_opt_text, "key_name")},
      {"jump", member(&Host::jump, read_opt_text, "jump")},
      {"tags", member(&Host::tags, read_list, "tags")},
      {"note", member(&Host::note, read_opt_text, "note")},
      {"encoding", member(&Host::encoding, read_opt_text, "encoding")},
      {"facts", [](const toml::node& n, Host& h) { return facts_from_toml(n, h.facts); }},
      {"proxy_command", member(&Host::proxy_command, read_opt_text, "proxy_command")},
      {"identity_files", member(&Host::identity_files, read_list, "identity_files")},
      {"certificate", member(&Host::certificate, read_opt_text, "certificate")},
      {"identities_only", member(&Host::identities_only, read_opt_bool, "identities_only")},
      {"host_key_alias", member(&Host::host_key_alias, read_opt_text, "host_key_alias")},
      {"host_key_policy", member(&Host::host_key_policy, read_opt_text, "host_key_policy")},
      {"known_hosts_files", member(&Host::known_hosts_files, read_list, "known_hosts_files")},
      {"legacy_algos", member(&Host::legacy_algos, read_bool, "legacy_algos")},
      {"algorithms", member(&Host::algorithms, read_algorithms, "algorithms")},
      {"config_errors", member(&Host::config_errors, read_list, "config_errors")},
      {"config_warnings", member(&Host::config_warnings, read_list, "config_warnings")},
      {"compression", member(&Host::compression, read_opt_bool, "compression")},
      {"expires", member(&Host::expires, read_opt_text, "expires")},
  };
  return fields;
}

Result<Host, std::string> host_from_toml(const toml::node& n) {
  Host h;
  const auto& fields = host_fields();
  if (const auto* t = n.as_table()) {
    for (const auto& f : fields) {
      if (const auto* v = t->get(f.name)) {
        if (auto r = f.read(*v, h); !r) return r.error();
      }
    }
    for (std::string_view required : {"alias", "host", "user"}) {
      if (t->get(required) == nullptr) {
        return fmt::format("missing field `{}` in host{}", required, where(n));
      }
    }
  } else if (const auto* a = n.as_array()) {
    if (a->size() < 4 || a->size() > fields.size()) {
      return fmt::format("invalid length {}, expected 4 to {} elements for a host{}", a->size(),
                         fields.size(), where(n));
    }
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (auto r = fields[i].read(*a->get(i), h); !r) return r.error();
    }
  } else {
    return type_error(n, "hosts", "a host table");
  }
  return h;
}

void put(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  out += value;
  out += '\n';
}

void put_list(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) return;
  if (items.size() == 1) {
    put(out, key, fmt::format("[{}]", toml_string(items[0])));
    return;
  }
  out += key;
  out += " = [\n";
  for (const auto& item : items) {
    out += "    ";
    out += toml_string(item);
    out += ",\n";
  }
  out += "]\n";
}

void put_opt(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  if (v) put(out, key, toml_string(*v));
}

void put_opt_bool(std::string& out, std::string_view key, const std::optional<bool>& v) {
  if (v) put(out, key, *v ? "true" : "false");
}

bool host_texts_valid(const Host& h) {
  auto ok = [](const std::string& s) { return is_valid_utf8(s); };
  auto ok_opt = [&](const std::optional<std::string>& s) { return !s || ok(*s); };
  auto ok_list = [&](const std::vector<std::string>& l) {
    for (const auto& s : l) {
      if (!ok(s)) return false;
    }
    return true;
  };
  bool valid = ok(h.alias) && ok(h.host) && ok(h.user) && ok_opt(h.key) && ok_opt(h.key_name) &&
               ok_opt(h.jump) && ok_list(h.tags) && ok_opt(h.note) && ok_opt(h.encoding) &&
               ok_opt(h.proxy_command) && ok_list(h.identity_files) && ok_opt(h.certificate) &&
               ok_opt(h.host_key_alias) && ok_opt(h.host_key_policy) &&
               ok_list(h.known_hosts_files) && ok_list(h.config_errors) &&
               ok_list(h.config_warnings) && ok_opt(h.expires);
  for (const auto& [k, v] : h.algorithms) valid = valid && ok(k) && ok(v);
  if (h.facts) {
    for (const auto& [name, field] : kFactsFields) valid = valid && ok_opt((*h.facts).*field);
  }
  return valid;
}

}  // namespace

Result<HostsFile, std::string> HostsFile::parse(std::string_view text) {
  if (auto unsafe = unsafe_for_parser(text)) return *unsafe;
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    return parse_error_text(parsed.error());
  }
  HostsFile doc;
  const toml::node* hosts = parsed.table().get("hosts");
  if (hosts == nullptr) return doc;
  const auto* arr = hosts->as_array();
  if (arr == nullptr) return type_error(*hosts, "hosts", "an array of hosts");
  for (const auto& el : *arr) {
    VORN_ASSIGN(auto h, host_from_toml(el));
    doc.hosts.push_back(std::move(h));
  }
  return doc;
}

Result<std::string> HostsFile::to_toml(const std::vector<Host>& hosts) {
  if (hosts.empty()) return std::string("hosts = []\n");
  std::string out;
  for (const Host& h : hosts) {
    if (!host_texts_valid(h)) return Error::from_toml_ser("an error occurred when writing a value");
    if (!out.empty()) out += '\n';
    out += "[[hosts]]\n";
    put(out, "alias", toml_string(h.alias));
    put(out, "host", toml_string(h.host));
    put(out, "port", fmt::format("{}", h.port));
    put(out, "user", toml_string(h.user));
    put_opt(out, "key", h.key);
    put_opt(out, "key_name", h.key_name);
    put_opt(out, "jump", h.jump);
    put_list(out, "tags", h.tags);
    put_opt(out, "note", h.note);
    put_opt(out, "encoding", h.encoding);
    put_opt(out, "proxy_command", h.proxy_command);
    put_list(out, "identity_files", h.identity_files);
    put_opt(out, "certificate", h.certificate);
    put_opt_bool(out, "identities_only", h.identities_only);
    put_opt(out, "host_key_alias", h.host_key_alias);
    put_opt(out, "host_key_policy", h.host_key_policy);
    put_list(out, "known_hosts_files", h.known_hosts_files);
    if (h.legacy_algos) put(out, "legacy_algos", "true");
    put_list(out, "config_errors", h.config_errors);
    put_list(out, "config_warnings", h.config_warnings);
    put_opt_bool(out, "compression", h.compression);
    put_opt(out, "expires", h.expires);
    if (h.facts) {
      out += "\n[hosts.facts]\n";
      for (const auto& [name, field] : kFactsFields) put_opt(out, name, (*h.facts).*field);
    }
    if (!h.algorithms.empty()) {
      out += "\n[hosts.algorithms]\n";
      for (const auto& [kind, expr] : h.algorithms) put(out, toml_key(kind), toml_string(expr));
    }
  }
  return out;
}

std::optional<std::string> needed_utf8_locale(const Facts& facts) {
  if (!facts.charmap) return std::nullopt;
  std::string folded;
  for (char c : *facts.charmap) {
    if (c == '-') continue;
    folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (folded == "utf8") return std::nullopt;
  return facts.utf8_locale;
}

}  // namespace vorn
