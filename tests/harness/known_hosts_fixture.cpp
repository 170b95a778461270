#include "harness/known_hosts_fixture.hpp"

#include <fstream>
#include <sstream>

#include "harness/process_run.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

std::string hashed_known_hosts_line(const std::string& name, const std::string& public_key) {
  TempDir dir;
  auto file = dir / "known_hosts";
  write_file(file, name + " " + public_key + "\n");
  if (run_program({"ssh-keygen", "-q", "-H", "-f", file.string()}).exit_code != 0) return "";
  std::istringstream in(read_file(file));
  std::string line;
  std::getline(in, line);
  return line;
}

bool openssh_finds(const std::filesystem::path& file, const std::string& name) {
  auto r = run_program({"ssh-keygen", "-F", name, "-f", file.string()});
  return r.exit_code == 0 && !r.out.empty();
}

std::string fresh_public_key(const std::string& type) {
  TempDir dir;
  auto key = dir / "k";
  std::vector<std::string> argv{
      "ssh-keygen", "-q", "-N", "", "-f", key.string(), "-t", type == "ecdsa384" ? "ecdsa" : type};
  if (type == "ecdsa384") argv.insert(argv.end(), {"-b", "384"});
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  if (run_program(argv).exit_code != 0) return "";
  std::string line = read_file(dir / "k.pub");
  auto sp = line.find(' ');
  auto sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
  return line.substr(0, sp2 == std::string::npos ? line.find('\n') : sp2);
}

}  // namespace vorn::test
