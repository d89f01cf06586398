/*
 * Tests HardwareKeyManager, which finds attached key devices and reads their public key by running
 * external command-line tools, along with the tool runner, the public-key parser and the type-name
 * helper. The fixture replaces PATH with a private directory of shell scripts named after the
 * tools. Each script logs its arguments before running its body, so a test controls a tool's
 * output and exit status and can then check exactly which commands ran. TMPDIR is redirected too,
 * because the TPM key file lives in the temporary directory. RunTool gives a tool no terminal
 * input, captures only standard output, and enforces limits on output size and running time.
 */
#include "security/hwkey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "security/tool_runner.h"
#include "testing/temp_dir.h"

namespace vlm::security {
namespace {

using namespace std::chrono_literals;

// Every tool in these tests prints this key. The PEM case in the parser test decodes to the same
// 32 bytes.
const std::string kKeyHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Puts stand-in vendor tools in a directory that is the whole of PATH, and
// points the temporary directory at the test's own. Each stand-in appends
// its name and arguments, one per line, to a call log.
class HardwareKeyTest : public ::testing::Test {
 protected:
  // PATH and TMPDIR are saved before being overwritten, so that TearDown can restore them,
  // including restoring an unset variable by unsetting it.
  void SetUp() override {
    SaveEnv("PATH", oldPath_);
    SaveEnv("TMPDIR", oldTmp_);
    // bin_ must exist before any Tool call writes into it. PATH then holds only this directory, so
    // a tool name with no script is not found.
    ASSERT_TRUE(MakeDirs(bin_, 0700));
    ASSERT_TRUE(MakeDirs(tmp_, 0700));
    ::setenv("PATH", bin_.c_str(), 1);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    RestoreEnv("PATH", oldPath_);
    RestoreEnv("TMPDIR", oldTmp_);
  }

  // `body` is shell text run after the call is logged.
  void Tool(const std::string& name, const std::string& body) {
    const std::string path = JoinPath(bin_, name);
    // Each call logs the tool name, then each argument on its own line, then a -- separator;
    // quoting "$@" passes the arguments through unsplit.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "printf '%s\\n' '" << name << "' \"$@\" '--' >> '" << log_ << "'\n"
                        << body << "\n";
    // The script is made executable by its owner so that a PATH lookup can run it.
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  }

  // Each logged call as its argument list, the program name first.
  std::vector<std::vector<std::string>> Calls() const {
    // The list starts with one empty call. Each -- closes the current call and opens the next, so
    // a trailing empty call is always left and is popped at the end. With no log file this gives
    // an empty result.
    std::vector<std::vector<std::string>> calls(1);
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        calls.emplace_back();
      } else {
        calls.back().push_back(line);
      }
    }
    calls.pop_back();
    return calls;
  }

  testing::TempDir dir_;
  const std::string bin_ = dir_.File("bin");
  const std::string tmp_ = dir_.File("tmp");
  const std::string log_ = dir_.File("calls.log");

 private:
  static void SaveEnv(const char* name, std::optional<std::string>& out) {
    // An unset variable leaves out empty, which RestoreEnv then treats as unset.
    if (const char* v = std::getenv(name)) out = v;
  }
  static void RestoreEnv(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> oldPath_, oldTmp_;
};

using CallList = std::vector<std::vector<std::string>>;

TEST_F(HardwareKeyTest, NoToolNoDevice) {
  HardwareKeyManager m;
  // With no tool on PATH, detection returns an empty list rather than an error.
  EXPECT_TRUE(m.DetectHardwareKeys().empty());
  Tool("ykman", "exit 1");
  EXPECT_TRUE(m.DetectHardwareKeys().empty());
  // Only the second detection logged a call, since the first found no tool to run.
  EXPECT_EQ(Calls(), (CallList{{"ykman", "info"}}));
}

TEST_F(HardwareKeyTest, DetectsYubiKeyFromInfo) {
  Tool("ykman",
       "printf '%s\\n' 'Device type: YubiKey 5 NFC ' 'Serial number: 12345678' 'Firmware version: 5.4.3' "
       "'Form factor: Keychain (USB-A)' 'Enabled USB interfaces: OTP, FIDO, CCID'");
  HardwareKeyManager m;
  const auto keys = m.DetectHardwareKeys();
  ASSERT_EQ(keys.size(), 1u);
  const HardwareKeyInfo& k = keys[0];
  EXPECT_EQ(k.Type, HWKeyYubiKey);
  // The trailing space after the device type value is trimmed.
  EXPECT_EQ(k.Name, "YubiKey 5 NFC");
  EXPECT_EQ(k.Serial, "12345678");
  EXPECT_EQ(k.Version, "5.4.3");
  EXPECT_EQ(k.Capabilities, (std::vector<std::string>{"PIV", "FIDO2", "OTP"}));
  EXPECT_TRUE(k.NeedsPIN);
  EXPECT_TRUE(k.NeedsTouch);
  EXPECT_FALSE(k.IsLocked);
  EXPECT_EQ(Calls(), (CallList{{"ykman", "info"}}));
}

TEST(ParseYubiKeyInfoTest, FieldIsTextBetweenFirstAndSecondColon) {
  // The value of a field is the trimmed text between its first and second colon, so the device
  // type line yields Model. CRLF line ends are accepted, unmatched lines are ignored, and an empty
  // serial stays empty.
  const auto k = ParseYubiKeyInfo("Device type: Model: X\r\nnoise\nSerial number:\n");
  EXPECT_EQ(k.Name, "Model");
  EXPECT_EQ(k.Serial, "");
  // With no device type line, the name falls back to a default.
  EXPECT_EQ(ParseYubiKeyInfo("").Name, "YubiKey");
}

TEST_F(HardwareKeyTest, InitializesYubiKeyFromExportedKey) {
  Tool("ykman", "printf '%s\\n' '" + kKeyHex + "'");
  HardwareKeyManager m;
  HardwareKeyInfo info;
  info.Type = HWKeyYubiKey;
  // Initialize runs the export command for the given type and parses its standard output as the
  // public key.
  ASSERT_TRUE(m.Initialize(info));
  EXPECT_TRUE(m.IsInitialized());
  EXPECT_EQ(m.PublicKey(), HexDecode(kKeyHex).value());
  EXPECT_EQ(m.Detected()->Type, HWKeyYubiKey);
  // The key is exported from PIV slot 9a to standard output, which is what the - argument selects.
  EXPECT_EQ(Calls(), (CallList{{"ykman", "piv", "keys", "export", "9a", "-"}}));
  // Reading the key works, but signing through the device is refused with its own error.
  EXPECT_EQ(m.Sign(AsBytes("x")).error(), ErrHardwareSigningUnsupported);
}

TEST_F(HardwareKeyTest, YubiKeyExportFailureNeverGeneratesAKey) {
  Tool("ykman", "exit 2");
  HardwareKeyManager m;
  HardwareKeyInfo info;
  info.Type = HWKeyYubiKey;
  // A failed export is reported with the slot and the exit status. The manager stays
  // uninitialized, so Sign reports the not-initialized error instead.
  auto st = m.Initialize(info);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to export YubiKey public key from PIV slot 9a: exit status 2");
  EXPECT_FALSE(m.IsInitialized());
  EXPECT_EQ(m.Sign(AsBytes("x")).error(), ErrHardwareKeyNotInitialized);
  EXPECT_EQ(Calls(), (CallList{{"ykman", "piv", "keys", "export", "9a", "-"}}));  // nothing else ran
}

TEST_F(HardwareKeyTest, TrezorGetsKeyPathAsOneArgument) {
  Tool("trezorctl", "printf '%s\\n' '" + kKeyHex + "'");
  HardwareKeyManager m;
  // The default path contains apostrophes. Passing it as a single argument, with no shell in
  // between, keeps it intact.
  m.SetKeyPath(std::string(kDefaultHardwareKeyPath));
  HardwareKeyInfo info;
  info.Type = HWKeyTrezor;
  ASSERT_TRUE(m.Initialize(info));
  EXPECT_EQ(Calls(), (CallList{{"trezorctl", "get-public-node", "-n", "m/44'/607'/0'/0'/0'"}}));

  // After the script is rewritten, the second Initialize fails, and that failure also clears the
  // key from the earlier success.
  Tool("trezorctl", "exit 1");
  auto st = m.Initialize(info);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "trezorctl failed: exit status 1");
  EXPECT_FALSE(m.IsInitialized());
  EXPECT_TRUE(m.PublicKey().empty());
}

TEST_F(HardwareKeyTest, TpmCreatesKeyFileOnlyWhenMissing) {
  // The key file path is built from TMPDIR, which the fixture points at tmp_.
  const std::string keyFile = JoinPath(tmp_, "velmoran-tpm-key.pub");
  EXPECT_EQ(TPMKeyFilePath(), keyFile);
  // The stand-in writes the key where -c says.
  Tool("tpm2_createprimary", "printf '%s\\n' '" + kKeyHex + "' > \"$8\"");
  HardwareKeyManager m;
  HardwareKeyInfo info;
  info.Type = HWKeyTPM;
  ASSERT_TRUE(m.Initialize(info));
  EXPECT_EQ(m.PublicKey(), HexDecode(kKeyHex).value());
  EXPECT_EQ(Calls(), (CallList{{"tpm2_createprimary", "-C", "o", "-g", "sha256", "-G", "ecc", "-c", keyFile}}));

  ASSERT_TRUE(m.Initialize(info));  // the file exists now: no second run
  EXPECT_EQ(Calls().size(), 1u);

  ::unlink(keyFile.c_str());
  Tool("tpm2_createprimary", "exit 1");
  EXPECT_EQ(m.Initialize(info).error().text(), "TPM key generation failed: exit status 1");
}

TEST_F(HardwareKeyTest, TpmKeyFileIsUntrusted) {
  const std::string keyFile = JoinPath(tmp_, "velmoran-tpm-key.pub");
  const std::string real = dir_.File("real-key");
  std::ofstream(real) << kKeyHex << "\n";
  HardwareKeyInfo info;
  info.Type = HWKeyTPM;
  HardwareKeyManager m;

  // A symbolic link at the key path is refused, even when it points at a valid key.
  ASSERT_EQ(::symlink(real.c_str(), keyFile.c_str()), 0);
  EXPECT_FALSE(m.Initialize(info));  // a link is not followed
  ::unlink(keyFile.c_str());

  // Opening a FIFO for reading would normally block until a writer appears, so the FIFO has to be
  // refused instead.
  ASSERT_EQ(::mkfifo(keyFile.c_str(), 0600), 0);
  EXPECT_FALSE(m.Initialize(info));  // a pipe is refused without blocking
  ::unlink(keyFile.c_str());

  // This is a regular file whose content is not a key. Because the file exists, the tool is
  // skipped and the content fails key parsing.
  std::ofstream(keyFile) << "#!/bin/sh\nrm -rf /\n";
  EXPECT_EQ(m.Initialize(info).error(), ErrUnparsablePublicKey);
  EXPECT_TRUE(Calls().empty());  // the tool never ran: the name was taken
  EXPECT_FALSE(m.IsInitialized());
}

TEST_F(HardwareKeyTest, DevicesWithoutKeyReading) {
  HardwareKeyManager m;
  HardwareKeyInfo info;
  info.Type = HWKeyLedger;
  // This device type has no way to read a key, so Initialize returns explanatory text.
  EXPECT_EQ(m.Initialize(info).error().text(), "Ledger Ed25519 app required - install via Ledger Live");
  // The None type, PKCS#11 and an out-of-range value all return the same unsupported-device error.
  for (auto type : {HWKeyNone, HWKeyPKCS11, static_cast<HardwareKeyType>(42)}) {
    info.Type = type;
    auto st = m.Initialize(info);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrUnsupportedDevice);
    EXPECT_EQ(st.error().text(), "unsupported hardware device");
  }
  EXPECT_FALSE(m.IsInitialized());
}

TEST(HardwareKeyTypeTest, Names) {
  const std::pair<HardwareKeyType, std::string_view> cases[] = {
      {HWKeyNone, "None"}, {HWKeyYubiKey, "YubiKey"}, {HWKeyLedger, "Ledger"},
      {HWKeyTrezor, "Trezor"}, {HWKeyTPM, "TPM"}, {HWKeyPKCS11, "PKCS#11"},
      {static_cast<HardwareKeyType>(6), "None"}, {static_cast<HardwareKeyType>(-1), "None"},
  };
  // Values outside the enum, whether above or below it, are named None.
  for (auto [type, name] : cases) EXPECT_EQ(HardwareKeyTypeName(type), name);
}

TEST(ParsePublicKeyTest, Forms) {
  const Bytes key = HexDecode(kKeyHex).value();
  const std::string raw(key.begin(), key.end());
  const std::string pem = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
                          "-----END PUBLIC KEY-----\n";
  struct Case {
    const char* name;
    std::string output;
    bool ok;
  };
  // The accepted forms are raw 32 bytes, hex in either case with surrounding whitespace or a
  // newline, and Ed25519 PEM. Any other length fails, and so does the second PEM.
  const Case cases[] = {
      {"raw 32 bytes", raw, true},
      {"hex and newline", kKeyHex + "\n", true},
      {"upper-case hex in spaces", "  " + std::string("D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A") + "\r\n", true},
      {"PEM Ed25519", pem, true},
      {"short hex", kKeyHex.substr(2), false},
      {"long hex", kKeyHex + "00", false},
      {"raw 33 bytes", raw + "x", false},
      {"PEM of another algorithm", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VuAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n-----END PUBLIC KEY-----\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto r = ParsePublicKey(c.output);
    // static_cast<bool> checks for success without reading the value.
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, key) << c.name;
    } else {
      EXPECT_EQ(r.error(), ErrUnparsablePublicKey) << c.name;
    }
  }
}

TEST_F(HardwareKeyTest, ToolGetsArgumentsVerbatimAndNoTerminal) {
  const std::string marker = dir_.File("pwned");
  // stdin is /dev/null: `read` sees end of input at once instead of a terminal.
  Tool("tool", "if read line; then echo got-input; else echo no-input; fi; echo oops >&2");
  // These arguments would be expanded, split or globbed by a shell, and one is empty. All must
  // reach the tool unchanged, and the marker file would appear if any ran through a shell.
  auto out = RunTool("tool", {"$(touch " + marker + ")", "a b;c", "*", ""});
  ASSERT_TRUE(out) << ErrorText(out);
  EXPECT_EQ(*out, "no-input\n");  // standard error is not captured
  EXPECT_EQ(Calls(), (CallList{{"tool", "$(touch " + marker + ")", "a b;c", "*", ""}}));
  EXPECT_FALSE(PathExists(marker));
}

TEST_F(HardwareKeyTest, ToolLimits) {
  Tool("chatty", "while :; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; done");
  // With an output cap of 4096 bytes, a tool that keeps printing fails once it passes the cap
  // instead of running on.
  auto big = RunTool("chatty", {}, 5s, 4096);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "chatty printed more than 4096 bytes");

  // The tool and what it started are killed at the time limit.
  Tool("stuck", "/bin/sleep 30 & /bin/sleep 30");
  const auto start = std::chrono::steady_clock::now();
  auto slow = RunTool("stuck", {}, 300ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "stuck timed out");
  // The limit is 300ms. The five-second bound checks that the tool's background sleep did not hold
  // the call for its full 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Closing its output early does not let a tool outlive the limit.
  Tool("quiet", "exec >&-; /bin/sleep 30");
  EXPECT_EQ(RunTool("quiet", {}, 300ms).error().text(), "quiet timed out");

  Tool("killed", "kill -9 $$");
  // Death by a signal is reported by the signal's name.
  EXPECT_EQ(RunTool("killed", {}).error().text(), "signal: Killed");
  // A tool that is not on PATH fails.
  EXPECT_FALSE(RunTool("missing-tool", {}));
}

}  // namespace
}  // namespace vlm::security
