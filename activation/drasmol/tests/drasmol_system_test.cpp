// drasmol in the sandbox on card images and loop devices of the test's own. This kernel has no
// device-mapper, so a good format ends at "Unable to activate"; the header it wrote is judged by
// cryptsetup's own tool.
#include "activation/drasmol/tests/luks_fixture.h"

namespace {

using namespace luks_test;

// Each run gets this as a secret too, so run_tool fails the test if a printed line contains it.
const std::string kPass = "c0rrect-Horse_Battery!";

// The configuration directory holds a storages.conf but no settings file, so the passphrase comes
// from the file while cipher, mode, hash and key length fall back to the defaults.
TEST(DrasmolFormat, APlainFileWithTheDefaults)
{
    LUKS_REQUIRE_ROOT();
    h::TempDir dir;
    std::string img = make_image(dir);
    // The group name matters: drasmol uses it as the device name in the messages matched below.
    write_file(dir.file("storages.conf"), storages_conf({{"SD_DISK", kPass}}), 0640);

    ToolRun r = run_tool({kDrasmol, "-v", "-F", "-F", "-c", dir.path(), "-d", img}, {kPass});
    // Activation comes after the format and fails here, so status 1 is expected even though the
    // header has been written.
    EXPECT_EQ(r.status, 1);
    // The number in angle brackets is the syslog priority: 3 is an error, 4 a warning, 5 a notice.
    // Patterns are tried line by line, so ^ and $ pin a whole line of standard output.
    EXPECT_TRUE(r.has("^<4>No/invalid settings file found, using defaults!$")) << r.all();
    EXPECT_TRUE(r.has("^<5>Initiating crypt format on 'SD_DISK' \\(" + img + "\\)$")) << r.all();
    EXPECT_TRUE(r.has("^<5>Performed LUKs format of device 'SD_DISK' in [0-9]+\\.[0-9]{6} seconds$")) << r.all();
    EXPECT_TRUE(r.has("^<3>Unable to activate 'SD_DISK': Device 'SD_DISK' activation failed: ")) << r.all();
    EXPECT_FALSE(r.has("Creating ext4")) << "no file system without a mapping";
    // XTS splits its key into two halves, so 512 bits here means AES with 256-bit keys.
    expect_luks1(luks_dump(img), "xts-plain64", "sha256", "512");
    EXPECT_TRUE(oracle_accepts(dir, img, kPass));
    // The near miss shows that the accepted passphrase opened the header because it matched, not
    // because the check accepts anything.
    EXPECT_FALSE(oracle_accepts(dir, img, kPass + "x"));
}

// The configuration directory does not exist, so the passphrase can come only from standard input,
// and the device is still called SD_DISK without a group to name it.
TEST(DrasmolFormat, ALoopDeviceWithThePassphraseOnStandardInput)
{
    LUKS_REQUIRE_ROOT();
    h::TempDir dir;
    std::string img = make_image(dir);
    Loop loop(img);
    ASSERT_FALSE(loop.path().empty()) << "cannot attach a loop device: " << loop.error();
    std::string input = dir.file("pass.in");
    write_file(input, kPass + "\n");

    ToolRun r = run_tool({kDrasmol, "-v", "-F", "-F", "-p", "-", "-c", dir.file("nosuch"), "-d", loop.path()},
                     {kPass}, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has("^<5>Initiating crypt format on 'SD_DISK' \\(" + loop.path() + "\\)$")) << r.all();
    EXPECT_TRUE(r.has("^<3>Unable to activate 'SD_DISK': ")) << r.all();
    // That warning belongs to a passphrase given literally after -p, which the last row of the
    // table in DrasmolInit provokes; "-" must not trigger it.
    EXPECT_FALSE(r.has("visible to every local user"));
    expect_luks1(luks_dump(loop.path()), "xts-plain64", "sha256", "512");
    // The line end is not part of the passphrase.
    EXPECT_TRUE(oracle_accepts(dir, loop.path(), kPass));
    // cryptsetup takes a key file byte for byte, line feed included, so this would succeed if
    // drasmol had kept the line end.
    EXPECT_FALSE(oracle_accepts(dir, loop.path(), kPass + "\n"));
}

// With two groups the first in the file supplies both the device name and the passphrase. Both
// passphrases are passed as secrets, since drasmol reads a file that contains both.
TEST(DrasmolFormat, TwoGroupsAndASettingsFile)
{
    LUKS_REQUIRE_ROOT();
    h::TempDir dir;
    std::string img = make_image(dir);
    write_file(dir.file("storages.conf"), storages_conf({{"FIRST", "first-pass"}, {"SECOND", "second-pass"}}));
    // Mode, hash and key length all differ from the defaults (xts-plain64, sha256, 512), so the
    // header check below can pass only if these values were used.
    write_file(dir.file("storage_settings.conf"),
               "[Encryption]\ncipher=aes\ncipher_mode=cbc-essiv:sha256\nkey_hash=sha1\nkey_length=256\n");

    ToolRun r = run_tool({kDrasmol, "-v", "--format", "--format", "--cfg-dir", dir.path(), "--device", img},
                     {"first-pass", "second-pass"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has("^<4>Multiple devices \\(2\\) found in 'storages.conf', using 'FIRST'$")) << r.all();
    EXPECT_FALSE(r.has("using defaults"));
    EXPECT_TRUE(r.has("^<3>Unable to activate 'FIRST': ")) << r.all();
    expect_luks1(luks_dump(img), "cbc-essiv:sha256", "sha1", "256");
    EXPECT_TRUE(oracle_accepts(dir, img, "first-pass"));
    EXPECT_FALSE(oracle_accepts(dir, img, "second-pass"));
}

// Each row breaks one input and must end with status 1 before formatting starts, leaving the image
// untouched. Rows with a bad settings file keep a good storages.conf, so the error can come only
// from the settings.
TEST(DrasmolInit, SettingsAndDevicesThatStopItBeforeTheDevice)
{
    LUKS_REQUIRE_ROOT();
    const std::string good = storages_conf({{"SD_DISK", kPass}});
    const std::string four_keys = "[Encryption]\ncipher=aes\ncipher_mode=xts-plain64\nkey_hash=sha256\n";
    struct Case {
        const char* what;
        const char* storages;  // null: no file
        std::string settings;  // "": no file
        std::vector<std::string> extra;
        std::string line; // the error line on standard output (a regex)
    };
    // A length of 100 bits is 12.5 bytes, hence the row about whole bytes. The row with a literal
    // passphrase has no storages.conf and checks the warning; its missing device keeps the run
    // from formatting.
    const Case cases[] = {
        {"a missing key", good.c_str(), four_keys,
         {}, "^<3>Failed to init encryption backend: Key file does not have key .+key_length.+ in group .+Encryption.+$"},
        {"key length 0", good.c_str(), four_keys + "key_length=0\n", {},
         "^<3>Failed to init encryption backend: Unknown error$"},
        {"key length not whole bytes", good.c_str(), four_keys + "key_length=100\n", {},
         "^<3>Failed to init encryption backend: Unknown error$"},
        {"negative key length", good.c_str(), four_keys + "key_length=-512\n", {},
         "^<3>Failed to init encryption backend: Unknown error$"},
        {"key length not a number", good.c_str(), four_keys + "key_length=big\n", {},
         "^<3>Failed to init encryption backend: .+key_length.+ cannot be interpreted"},
        {"no storages.conf", nullptr, "", {}, "^<3>Failed to init encryption backend: storages.conf: "},
        {"no group", "# nothing\n", "", {},
         "^<3>Failed to init encryption backend: No valid device names found in cfg file$"},
        {"no passphrase key", "[SD_DISK]\nkey=1\n", "", {},
         "^<3>Failed to init encryption backend: Key file does not have key .+passphrase.+ in group .+SD_DISK.+$"},
        {"a device that does not exist", good.c_str(), "", {"-d", "/dev/no-such-card"},
         "^<3>Failed to init encryption backend: device '/dev/no-such-card' does not exist$"},
        {"a literal passphrase", nullptr, "", {"-p", kPass, "-d", "/dev/no-such-card"},
         "^<4>A passphrase on the command line is visible to every local user; use -p - "},
    };
    for (const Case& c : cases) {
        // A fresh directory for each row keeps one row's configuration files from reaching the
        // next.
        h::TempDir dir;
        std::string img = make_image(dir);
        if (c.storages) write_file(dir.file("storages.conf"), c.storages);
        if (!c.settings.empty()) write_file(dir.file("storage_settings.conf"), c.settings);
        std::vector<std::string> argv = {kDrasmol, "-v", "-F", "-F", "-c", dir.path(), "-d", img};
        // The extra arguments go last, so a row's own -d follows the one naming the image and is
        // the one drasmol reports on.
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        ToolRun r = run_tool(argv, {kPass});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_TRUE(r.has(c.line)) << c.what << "\n" << r.all();
        EXPECT_FALSE(r.has("Initiating crypt format")) << c.what;
        // make_image leaves 16 MiB (16777216 bytes) of zeros, so one changed byte anywhere in the
        // image fails the comparison.
        EXPECT_EQ(slurp(img), std::string(size_t(kImageSize), '\0')) << c.what << ": the image was written";
    }
}

TEST(DrasmolOpen, WithoutFormatTheHeaderIsReadAndLeftAlone)
{
    // Without -F the header is read and the mapping asked for; this kernel refuses the mapping, so
    // the run fails after the header was read, and the header stays as it was.
    LUKS_REQUIRE_ROOT();
    h::TempDir dir;
    std::string img = make_image(dir);
    std::string input = dir.file("pass.in");
    write_file(input, kPass + "\n");
    // The setup run formats the image and also ends with 1, because activation follows the format.
    // The directory holds only pass.in, so the default settings apply.
    ASSERT_EQ(run_tool({kDrasmol, "-F", "-F", "-p", "-", "-c", dir.path(), "-d", img}, {kPass}, input).status, 1);
    // The first MiB of the 16 MiB image is kept as the reference for the comparison at the end.
    const std::string header = slurp(img).substr(0, 1 << 20);

    struct Case {
        std::vector<std::string> action;
        std::string line;
    };
    // Both actions must get as far as activation; an error from crypt_load instead would mean that
    // the header had not been read.
    const Case cases[] = {
        {{"-t"}, "^<3>Unable to activate 'SD_DISK': Device 'SD_DISK' activation failed: "},
        {{"-m", dir.path()}, "^<3>Unable to activate 'SD_DISK': Device 'SD_DISK' activation failed: "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kDrasmol, "-v", "-p", "-", "-d", img};
        argv.insert(argv.end(), c.action.begin(), c.action.end());
        // Each run opens the input file anew, so the passphrase is there to read again.
        ToolRun r = run_tool(argv, {kPass}, input);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.has(c.line)) << r.all();
        EXPECT_FALSE(r.has("Initiating crypt format"));
    }
    // A card that was never formatted has no header to load.
    std::string blank = make_image(dir, "blank.img");
    // On a zeroed image the failure comes one step earlier, in crypt_load, which tells a missing
    // header apart from a refused mapping.
    ToolRun r = run_tool({kDrasmol, "-v", "-t", "-p", "-", "-d", blank}, {kPass}, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has("^<3>Unable to activate 'SD_DISK': crypt_load\\(\\) failed on dev 'SD_DISK': ")) << r.all();
    EXPECT_EQ(slurp(img).substr(0, 1 << 20), header);
}

} // namespace
