/*
 * Exercises channel opening and the software TPM check against a running swtpm. The opener tests
 * set KORVEL_TPM_TCTI through ScopedEnv before they call PlatformOpener, which reads the variable
 * during that call. Getting an opener and calling it are separate steps, and the tests pin down
 * which of the two fails.
 */
#include "tpm/channel.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tpm/testing/swtpm.h"

namespace korvel::tpm {
namespace channel_test {

using testing::ScopedEnv;

class ChannelTest : public testing::SwTPMTest {};

TEST_F(ChannelTest, PlatformOpenerTakesTheTctiTheEnvironmentNames) {
  ScopedEnv env(kTctiEnv, tpm().Tcti().c_str());
  Result<TPMOpener> open = PlatformOpener();
  ASSERT_TRUE(open) << open.error().text();
  Result<TPMChannel> ch = (*open)();
  ASSERT_TRUE(ch) << ch.error().text();
  EXPECT_NE(ch->esys(), nullptr);
}

TEST_F(ChannelTest, PlatformOpenerWithoutTctiAndWithoutDevice) {
  // With a device present PlatformOpener would succeed, so the failure can't be shown there.
  if (std::filesystem::exists("/dev/tpmrm0")) GTEST_SKIP() << "this machine has a TPM";
  // Unset and empty must act alike. The cast gives both list elements one type, which the loop
  // needs.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env(kTctiEnv, unset);
    Result<TPMOpener> open = PlatformOpener();
    ASSERT_FALSE(open);
    EXPECT_TRUE(Is(open.error(), kErrNoPlatformTPM));
    EXPECT_EQ(open.error().text(), "no TPM here (/dev/tpmrm0 is missing)");
  }
}

TEST_F(ChannelTest, PlatformOpenerNamingADeadTctiFailsWhenOpened) {
  // A named TCTI is taken as given: it is the opener's call that fails.
  ScopedEnv env(kTctiEnv, "swtpm:host=127.0.0.1,port=1");
  Result<TPMOpener> open = PlatformOpener();
  ASSERT_TRUE(open);
  Result<TPMChannel> ch = (*open)();
  ASSERT_FALSE(ch);
  // Only the prefix is compared, since the rest is tpm2-tss's own text.
  EXPECT_TRUE(ch.error().text().starts_with("open TCTI swtpm:host=127.0.0.1,port=1: "))
      << ch.error().text();
}

TEST_F(ChannelTest, SoftwareTPMIsRefusedUnlessAllowed) {
  TPMChannel ch = *tpm().Opener()();
  Status refused = RefuseSoftwareTPM(ch, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "the TPM here is a software TPM (manufacturer \"IBM\", vendor \"SW TPM\"): refused");
  EXPECT_TRUE(Is(refused.error(), kErrSoftwareTPM));
  // The payload lets a caller read the maker without parsing the message.
  const SoftwareTPM* what = As<SoftwareTPM>(refused.error());
  ASSERT_NE(what, nullptr);
  EXPECT_EQ(what->manufacturer, "IBM");
  EXPECT_TRUE(RefuseSoftwareTPM(ch, true));
  // Tests build with the simulator, so the default lets swtpm through.
  ASSERT_TRUE(SimulatorBuilt());
  EXPECT_TRUE(RefuseSoftwareTPM(ch));
}

}  // namespace channel_test
}  // namespace korvel::tpm
