// pinwatch against the real Linux serial drivers in two QEMU guests, booted at
// once, each with Debian's kernel for it, fetched into the build folder: an
// x86-64 one runs every case of init.sh on its second UART, then on a USB
// serial adapter and on a cdc_acm port, and the i386 build's cases; an arm64
// one runs the arm64 and the armhf builds' cases on a 16550 on PCI, on the
// adapter and on cdc_acm. Each test below checks its case's part of a console
// log.

#include "child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Case = std::map<std::string, std::string>;

// A guest that hangs must fail the test, not the suite's timeout.
constexpr auto guesttimeout = std::chrono::seconds(90);

const std::string on = "dsr DTR RTS stx srx CTS CD ri DSR\n";

struct Guest {
	const char *name;	// in messages
	std::string skip{};	// why the guest cannot run here
	std::string problem{};	// why it ran but gave no results
	std::string log{};	// the console, whole
	std::map<std::string, Case> cases{};
	std::string usbskip{};	// why the USB serial adapter's cases cannot run
	std::string acmskip{};	// why the cdc_acm cases cannot run
	std::string dir{};	// its image and console while it runs
	Child qemu{};
};

Guest x86{ .name = "x86-64" }, arm64{ .name = "arm64" };

// The kinds of case a build runs: on the 8250, on the FTDI adapter, on
// cdc_acm, and the cdc_acm cases that only a guest's own programs run.
enum Kind : unsigned { uart = 1, usb = 2, acm = 4, acmown = 8 };

// A build of the programs that a guest runs, in a folder /DIR of its image;
// its cases are named DIR.CASE. The x86-64 guest's own programs are in /bin.
struct Build {
	const char *suite;	// the start of its tests' suite names
	const char *dir;
	Guest *guest;
	unsigned kinds;
	std::string folder;	// where it was built, when it was
	std::string missing;	// why it was not
	const char *only = nullptr;	// the one case it runs, when not all
};

Build builds[] = {
	{ "I386", "i386", &x86, uart, I386_DIR, I386_MISSING },
	{ "Arm64", "arm64", &arm64, uart | usb | acm | acmown, ARM64_DIR, ARM64_MISSING },
	{ "Armhf", "armhf", &arm64, uart | usb | acm, ARMHF_DIR, ARMHF_MISSING },
	// armhf with a 32-bit time_t: the sources are right whatever flags they
	// are compiled with.
	{ "ArmhfTime32", "armhf-time32", &arm64, uart, ARMHF_TIME32_DIR, ARMHF_TIME32_MISSING,
	    "IntervalOf3e9SleepsOrIsRefused" },
	// Its other kinds are the Uart and UsbSerial tests below.
	{ "", "", &x86, acm | acmown, "", "" },
};

std::string findprogram(const std::string &name)
{
	const char *path = getenv("PATH");
	std::stringstream dirs(path ? path : "/usr/bin:/bin");
	std::string dir;

	while (std::getline(dirs, dir, ':')) {
		std::string p = (dir.empty() ? "." : dir) + "/" + name;
		if (access(p.c_str(), X_OK) == 0)
			return p;
	}
	return "";
}

// The newest of the kernels in a boot folder, whatever their versions.
std::string findkernel(const std::string &boot)
{
	std::string best;
	std::error_code ec;

	for (const auto &e : fs::directory_iterator(boot, ec)) {
		std::string p = e.path().string();
		if (e.path().filename().string().rfind("vmlinuz-", 0) == 0 &&
		    (best.empty() || strverscmp(p.c_str(), best.c_str()) > 0))
			best = p;
	}
	return best;
}

// Runs a program to its end; false, with why, when it fails or hangs.
bool succeeds(const Spawn &spawn, std::string *why)
{
	Outcome o = run(spawn);
	testing::AssertionResult ok = exited(o, 0);

	if (!ok)
		*why = spawn.program + ": " + ok.message() + "\n" + o.out + o.err;
	return ok;
}

// Reads the framing of init.sh: "@@@ CASE", then "--- KEY LENGTH" and the
// bytes; anything else on the console (the kernel's own lines) is passed over.
bool parse(const std::string &log, std::map<std::string, Case> *cases)
{
	Case *cur = nullptr;
	size_t pos = 0;

	while (pos < log.size()) {
		size_t eol = log.find('\n', pos);
		if (eol == std::string::npos)
			break;
		std::string line = log.substr(pos, eol - pos);
		pos = eol + 1;
		if (line.rfind("@@@ ", 0) == 0) {
			std::string name = line.substr(4);
			if (name == "done")
				return true;
			cur = &(*cases)[name];
		} else if (line.rfind("--- ", 0) == 0 && cur) {
			std::stringstream s(line.substr(4));
			std::string key;
			size_t len;
			if (!(s >> key >> len) || pos + len > log.size())
				return false;
			(*cur)[key] = log.substr(pos, len);
			pos += len + 1;
		}
	}
	return false;
}

using Modules = std::vector<const char *>;

// The FTDI adapter's stack, in the order it loads.
const Modules usbmodules = { "drivers/usb/common/usb-common", "drivers/usb/core/usbcore",
	"drivers/usb/host/xhci-hcd", "drivers/usb/host/xhci-pci",
	"drivers/usb/serial/usbserial", "drivers/usb/serial/ftdi_sio" };
// cdc_acm and its far end, as their modules' dependencies order them; g_serial,
// the gadget, plugs in last.
const Modules acmmodules = { "drivers/usb/common/usb-common", "drivers/usb/core/usbcore",
	"drivers/usb/gadget/udc/udc-core", "drivers/usb/gadget/udc/dummy_hcd",
	"fs/configfs/configfs", "drivers/usb/gadget/libcomposite",
	"drivers/usb/gadget/function/u_serial", "drivers/usb/gadget/function/usb_f_acm",
	"drivers/usb/class/cdc-acm", "drivers/usb/gadget/legacy/g_serial" };

// Copies a stack's modules from the kernel's own under root (the unpacked
// package) into dest, numbered in their order (busybox's insmod reads a
// .ko.xz as it is), but for those the kernel has built in. Returns why the
// stack cannot load, or "".
std::string addmodules(const fs::path &root, const std::string &kernel,
    const Modules &modules, const fs::path &dest)
{
	std::string version = fs::path(kernel).filename().string().substr(8);
	fs::path dir = root / "lib/modules" / version;
	std::string builtin = slurp(dir / "modules.builtin");
	int n = 0;

	fs::create_directories(dest);
	for (const char *m : modules) {
		fs::path ko = dir / "kernel" / (std::string(m) + ".ko");
		if (access(ko.c_str(), R_OK) != 0)
			ko += ".xz";
		if (access(ko.c_str(), R_OK) == 0) {
			std::string num = std::to_string(++n);
			fs::copy_file(ko, dest / ((n < 10 ? "0" : "") + num + "-" +
			    ko.filename().string()));
		} else if (builtin.find("kernel/" + std::string(m) + ".ko\n") == std::string::npos) {
			fs::remove_all(dest);
			return "no module " + (dir / "kernel" / m).string() + ".ko[.xz] for " + kernel;
		}
	}
	return "";
}

// The image's programs: FROM, a file on this machine, becomes TO in the image.
using Files = std::vector<std::pair<std::string, std::string>>;

// Each build found puts its pinwatch and uartctl into its folder.
void addbuilds(const Guest &g, Files *files)
{
	for (const Build &b : builds)
		if (b.guest == &g && !b.folder.empty())
			for (const char *p : { "pinwatch", "uartctl" })
				files->push_back({ b.folder + "/" + p, std::string(b.dir) + "/" + p });
}

void makeinitramfs(Guest &g, const std::string &busybox, const Files &files,
    const std::string &cpio, const std::string &image)
{
	fs::path root = fs::path(g.dir) / "root";
	for (const char *d : { "bin", "dev", "proc", "sys", "tmp" })
		fs::create_directories(root / d);
	fs::copy_file(busybox, root / "bin/busybox");
	fs::create_symlink("busybox", root / "bin/sh");
	for (const auto &[from, to] : files) {
		fs::create_directories((root / to).parent_path());
		fs::copy_file(from, root / to);
	}
	fs::copy_file(INIT_SCRIPT, root / "init");
	fs::permissions(root / "init", fs::perms::owner_all | fs::perms::group_read |
	    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

	std::string why;
	std::string script = "cd '" + root.string() + "' && find . | '" + cpio +
	    "' -o -H newc --quiet > '" + image + "'";
	if (!succeeds({ .program = "/bin/sh", .args = { "-c", script } }, &why))
		g.problem = "building the initramfs: " + why;
}

// What a guest boots, once its requirements are known to be there: the
// kernel, its modules and busybox from the packages fetched for it.
struct Boot {
	std::string qemu, debs, kernel, busybox;
	Files files{};
	std::vector<std::string> machine{};	// its own devices and options
	std::string append{};			// its own kernel arguments
};

// Builds the guest's image and starts QEMU; collect() waits for it.
void boot(Guest &g, const Boot &b)
{
	char tmpl[] = "/tmp/uart-guest-XXXXXX";
	if (!mkdtemp(tmpl)) {
		g.problem = std::string("mkdtemp: ") + strerror(errno);
		return;
	}
	g.dir = tmpl;
	std::string image = g.dir + "/initramfs.cpio";

	try {
		g.usbskip = addmodules(b.debs, b.kernel, usbmodules, g.dir + "/root/usb");
		g.acmskip = addmodules(b.debs, b.kernel, acmmodules, g.dir + "/root/acm");
		makeinitramfs(g, b.busybox, b.files, findprogram("cpio"), image);
	} catch (const fs::filesystem_error &e) {
		g.problem = std::string("building the initramfs: ") + e.what();
	}
	if (!g.problem.empty())
		return;
	std::vector<std::string> args = { "-m", "256", "-display", "none", "-no-reboot",
		"-monitor", "none", "-nodefaults", "-kernel", b.kernel, "-initrd", image,
		"-append", "quiet panic=-1 " + b.append,
		"-serial", "file:" + g.dir + "/console.log",
		"-device", "qemu-xhci,id=xhci", "-chardev", "file,id=u0,path=" + g.dir + "/ftdi",
		"-device", "usb-serial,id=ftdi,chardev=u0,bus=xhci.0" };
	args.insert(args.end(), b.machine.begin(), b.machine.end());
	g.qemu = start({ .program = b.qemu, .args = args, .limit = guesttimeout });
}

// Where a guest's last console is kept: the build's folder of the test,
// whatever folder the test is run from.
std::string keptconsole(const Guest &g)
{
	return std::string(CONSOLES) + "/" + g.name + "-console.log";
}

void collect(Guest &g)
{
	if (g.qemu.pid != -1) {
		std::string program = g.qemu.program;
		Outcome o = finish(g.qemu);
		testing::AssertionResult ok = exited(o, 0);
		if (!ok)
			g.problem = program + ": " + ok.message() + "\n" + o.out + o.err;
		g.log = slurp(g.dir + "/console.log");
		if (!parse(g.log, &g.cases) && g.problem.empty())
			g.problem = "the guest did not finish every case";
		// The last boot's console stays in the test's folder, to be read whole.
		std::error_code ec;
		fs::copy_file(g.dir + "/console.log", keptconsole(g),
		    fs::copy_options::overwrite_existing, ec);
	}
	if (!g.dir.empty())
		fs::remove_all(g.dir);
}

// Why a guest cannot boot here, or "": QEMU and cpio on this machine, and its
// packages, which the build fetches into b.debs (fetch.sh).
std::string needed(const Boot &b, const std::string &qemu, const std::string &qemupackage)
{
	if (b.qemu.empty())
		return qemu + " not found (package " + qemupackage + ")";
	if (std::string missing = slurp(b.debs + "/missing"); !missing.empty())
		return missing.substr(0, missing.find('\n'));
	if (access((b.debs + "/ready").c_str(), R_OK) != 0)
		return "no packages in " + b.debs + " (the build fetches them)";
	if (access(b.kernel.c_str(), R_OK) != 0)
		return "no kernel " + b.debs + "/boot/vmlinuz-*";
	if (access(b.busybox.c_str(), X_OK) != 0)
		return "no " + b.busybox;
	if (findprogram("cpio").empty())
		return "cpio not found (package cpio)";
	return "";
}

// A guest on the packages in debs.
Boot fetched(const std::string &qemu, const std::string &debs)
{
	return { .qemu = findprogram(qemu), .debs = debs, .kernel = findkernel(debs + "/boot"),
		.busybox = debs + "/bin/busybox" };
}

void bootx86()
{
#if !defined(__x86_64__) && !defined(__i386__)
	x86.skip = "the guest programs are built for this host, which is not x86";
	return;
#endif
	Boot b = fetched("qemu-system-x86_64", AMD64_DEBS);
	b.files = { { PINWATCH, "bin/pinwatch" }, { UARTCTL, "bin/uartctl" } };
	b.machine = { "-accel", "tcg", "-serial", "null" };
	b.append = "console=ttyS0";
	x86.skip = needed(b, "qemu-system-x86_64", "qemu-system-x86");
	if (!x86.skip.empty())
		return;
	addbuilds(x86, &b.files);
	boot(x86, b);
}

void bootarm64()
{
	Boot b = fetched("qemu-system-aarch64", ARM64_DEBS);
	b.machine = { "-M", "virt", "-cpu", "cortex-a57", "-accel", "tcg",
		"-chardev", "null,id=s0", "-device", "pci-serial,chardev=s0" };
	b.append = "console=ttyAMA0 guest=arm64";
	addbuilds(arm64, &b.files);
	if (b.files.empty())
		arm64.skip = "no build of the programs for it";
	else
		arm64.skip = needed(b, "qemu-system-aarch64", "qemu-system-arm");
	if (arm64.skip.empty())
		boot(arm64, b);
}

// The guest whose cases a suite checks.
Guest &guestof(const std::string &suite)
{
	for (const Build &b : builds)
		if (*b.suite && suite.rfind(b.suite, 0) == 0)
			return *b.guest;
	return x86;
}

bool wanted(const Guest &g)
{
	const testing::UnitTest &u = *testing::UnitTest::GetInstance();

	for (int i = 0; i < u.total_test_suite_count(); i++) {
		const testing::TestSuite &s = *u.GetTestSuite(i);
		if (&guestof(s.name()) == &g && s.test_to_run_count() > 0)
			return true;
	}
	return false;
}

// Both guests run at once, each on a processor of its own where there are two.
class Guests : public testing::Environment {
public:
	void SetUp() override
	{
		for (Guest *g : { &x86, &arm64 })
			g->skip = "no case of the " + std::string(g->name) + " guest was chosen";
		if (wanted(x86)) {
			x86.skip.clear();
			bootx86();
		}
		if (wanted(arm64)) {
			arm64.skip.clear();
			bootarm64();
		}
		collect(x86);
		collect(arm64);
	}
};

testing::Environment *const guests = testing::AddGlobalTestEnvironment(new Guests);

std::string logtail(const Guest &g)
{
	size_t n = std::min<size_t>(g.log.size(), 2048);
	return g.log.substr(g.log.size() - n) + "\n(the whole console: " + keptconsole(g) + ")";
}

// The results of one case; a failure when the guest never got there.
Case result(const Guest &g, const std::string &name)
{
	auto it = g.cases.find(name);
	if (it == g.cases.end()) {
		ADD_FAILURE() << "no results for case " << name << " in the " << g.name
		    << " guest: " << g.problem << "\nend of console:\n" << logtail(g);
		return {};
	}
	if (!g.problem.empty())
		ADD_FAILURE() << g.problem << "\nend of console:\n" << logtail(g);
	return it->second;
}

// Why a guest's cases of a kind cannot run; "" when they can.
std::string cannotrun(const Guest &g, unsigned kind)
{
	if (!g.skip.empty())
		return "the " + std::string(g.name) + " guest cannot run: " + g.skip;
	if (kind == usb && !g.usbskip.empty())
		return "no USB serial adapter cases in the " + std::string(g.name) + " guest: " +
		    g.usbskip;
	if ((kind & (acm | acmown)) && !g.acmskip.empty())
		return "no cdc_acm cases in the " + std::string(g.name) + " guest: " + g.acmskip;
	return "";
}

class Uart : public testing::Test {
protected:
	void SetUp() override
	{
		if (std::string why = cannotrun(x86, uart); !why.empty())
			GTEST_SKIP() << why;
	}

	static Case result(const std::string &name) { return ::result(x86, name); }
};

struct Settings {
	unsigned long iflag, oflag, cflag, lflag, ispeed, ospeed;
};

// Reads a line of "uartctl show".
Settings settings(const std::string &text)
{
	Settings s{};
	std::string w[5];
	std::stringstream in(text);

	in >> w[0] >> std::hex >> s.iflag >> w[1] >> s.oflag >> w[2] >> s.cflag >>
	    w[3] >> s.lflag >> w[4] >> std::dec >> s.ispeed >> s.ospeed;
	EXPECT_FALSE(in.fail()) << "not a line of settings: " << text;
	return s;
}

// The run's settings are the earlier ones with CRTSCTS and CLOCAL added and
// output processing off; nothing else moves.
void expectrunsettings(const std::string &before, const std::string &during)
{
	Settings b = settings(before), d = settings(during);

	EXPECT_EQ(d.cflag, b.cflag | 0x80000800) << before << during;
	EXPECT_EQ(d.oflag, 0u) << during;
	EXPECT_EQ(d.iflag, b.iflag);
	EXPECT_EQ(d.lflag, b.lflag);
	EXPECT_EQ(d.ispeed, b.ispeed);
	EXPECT_EQ(d.ospeed, b.ospeed);
}

// A run in monitor mode ended by SIGTERM: its line waits in the buffer of a
// file until the signal, and the settings from before the run come back.
void expectsigtermed(Case &r, const std::string &out)
{
	expectrunsettings(r["before"], r["during"]);
	EXPECT_EQ(r["waiting"], "0\n") << "a line left the buffer before the end";
	EXPECT_EQ(r["after"], r["before"]);
	EXPECT_EQ(r["out"], out);
	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["status"], "143\n");
}

// In loopback RTS drives CTS: each of the four inversions of "abc\n" turns
// both off or on, and the run ends at the end of input.
void expectloopbacktoggle(Case &r)
{
	std::string off = "dsr DTR rts stx srx cts CD ri DSR\n";

	EXPECT_EQ(r["out"], on + off + on + off + on);
	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["status"], "0\n");
}

// The driver reports loopback (0x8000) and OUT2 (0x4000) in the word; toggle
// mode writes them back untouched, or the port would leave loopback.
void expectloopbackword(Case &r)
{
	unsigned long word = std::stoul(r["word"].empty() ? "0" : r["word"], nullptr, 16);

	EXPECT_EQ(word & 0xc000, 0xc000u) << r["word"];
	EXPECT_EQ(word & 0x004, 0x004u) << "RTS is not back on: " << r["word"];
}

// The reader has gone: the run ends by SIGPIPE, the port's settings back.
void expectreadergone(Case &r)
{
	EXPECT_EQ(r["out"], on);
	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["status"], "141\n");
	EXPECT_NE(r["before"], "");
	EXPECT_EQ(r["after"], r["before"]);
}

// A USB stack loaded and its ttys appeared.
void expectloaded(Case &r, const char *ttys)
{
	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["ready"], "0\n") << "no " << ttys << " within 10 s";
}

// On a USB serial port three characters invert RTS three times; DTR and
// the inputs (CTS, DSR and CD on) stay as read.
void expectusbtoggle(Case &r)
{
	std::string off = "dsr DTR rts stx srx CTS CD ri DSR\n";

	EXPECT_EQ(r["out"], on + off + on + off);
	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["status"], "0\n");
}

// The two messages of a failed read of the lines.
std::string failedread(const std::string &port, const char *why = "Input/output error")
{
	return "getstatus: TIOCMGET: " + std::string(why) + "\n"
	    "ERROR: failed to get status of " + port + "\n";
}

// Another process hangs the port up, as a getty does: the run's descriptor is
// dead but the port lives on. With nobody setting the port up since, its
// earlier settings come back through a fresh open; after a new owner's own,
// the port keeps those.
void expecthungup(Case &r, const std::string &port, bool newowner)
{
	expectrunsettings(r["before"], r["during"]);
	EXPECT_EQ(r["err"], failedread(port));
	EXPECT_EQ(r["status"], "0\n");
	if (!newowner) {
		EXPECT_EQ(r["after"], r["before"]);
		return;
	}
	EXPECT_NE(settings(r["owner"]).ospeed, settings(r["before"]).ospeed) << r["owner"];
	EXPECT_EQ(r["after"], r["owner"]) << "the new owner's settings were undone";
}

// The device taken away during monitor mode (interval 0.2 s): the next read
// fails and the run ends with status 0 within limit centiseconds; the restore
// on a tty that has gone does not hang.
void expectunplugged(Case &r, const std::string &port, const std::string &out, long limit)
{
	long took = std::stol("0" + r["took"]);

	EXPECT_LE(took, limit) << "centiseconds from the unplug to the end";
	EXPECT_EQ(r["out"], out);
	EXPECT_EQ(r["err"], failedread(port));
	EXPECT_EQ(r["status"], "0\n");
	EXPECT_EQ(r["gone"], "0\n") << port << " is still there";
}

// Plugged back in, the new tty takes a run of one character as the first did.
void expectreplugged(Case &r, const std::string &port, const std::string &out)
{
	EXPECT_EQ(r["ready"], "0\n") << "no " << port << " within 10 s";
	EXPECT_EQ(r["out"], out);
	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["status"], "0\n");
}

TEST_F(Uart, ToggleInLoopbackInvertsRtsAndCtsFollows)
{
	Case r = result("toggle");

	expectloopbacktoggle(r);
}

// Another process drops DTR before the first character and raises it before
// the second (uartctl line, TIOCMBIC and TIOCMBIS): each character changes
// RTS alone, so the lines printed show DTR, and DSR with it in loopback, as
// that process left it.
void expectdtrtoggle(Case &r, const std::string &dropped)
{
	EXPECT_EQ(r["out"], on + dropped + on);
	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["status"], "0\n");
}

TEST_F(Uart, ToggleChangesRtsAloneWhileAnotherProcessMovesDtr)
{
	Case r = result("dtrtoggle");

	expectdtrtoggle(r, "dsr dtr rts stx srx cts CD ri dsr\n");
	expectloopbackword(r);
}

TEST_F(Uart, ToggleKeepsTheBitsAboveDsr)
{
	Case r = result("toggle");

	expectloopbackword(r);
}

// Runs as a session leader with no controlling tty, so a port taken as one
// would turn the hangup into SIGHUP (129) instead of a failed read.
TEST_F(Uart, MonitorShowsDsrFollowingDtrAndEndsAtHangup)
{
	Case r = result("monitor");
	Settings s = settings(r["during"]);

	EXPECT_EQ(s.cflag & 0x80000800, 0x80000800u) << r["during"];
	EXPECT_EQ(s.oflag, 0u) << r["during"];
	EXPECT_EQ(r["out"], on + "dsr dtr RTS stx srx CTS CD ri dsr\n" + on);
	EXPECT_EQ(r["err"], "getstatus: TIOCMGET: Input/output error\n"
			    "ERROR: failed to get status of /dev/ttyS1\n");
	EXPECT_EQ(r["status"], "0\n");
}

TEST_F(Uart, SigtermRestoresSettingsAndWritesTheBufferedLine)
{
	Case r = result("sigterm");

	expectsigtermed(r, on);
}

// With CLOCAL clear and carrier down (loopback with OUT2 off), an open that
// waited for carrier would never return; the run starts and shows "cd".
TEST_F(Uart, NoCarrierDoesNotHoldUpTheOpen)
{
	Case r = result("nocarrier");
	unsigned long word = std::stoul("0" + r["word"], nullptr, 16);

	EXPECT_EQ(word & 0x040, 0u) << "carrier is up: " << r["word"];
	EXPECT_EQ(r["out"], "dsr DTR RTS stx srx CTS cd ri DSR\n");
	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["status"], "143\n");
}

// The tty opened onto the closed descriptor 1 would be pinwatch's standard
// output; the transmit count shows that no status line went out on the line.
TEST_F(Uart, ClosedStandardOutputSendsNothingToTheTty)
{
	Case r = result("closed");

	EXPECT_EQ(r["after"], r["before"]) << "transmit count moved";
	// The count does move when bytes go out: two are sent after the run.
	unsigned long after = std::stoul("0" + r["after"]), sent = std::stoul("0" + r["sent"]);
	EXPECT_EQ(sent, after + 2) << r["sent"];
	// The line is lost, and the run says so before it dies by the signal.
	EXPECT_EQ(r["err"], "ERROR: failed to write status lines: Bad file descriptor\n");
	EXPECT_EQ(r["status"], "143\n");
}

// Bytes received before the run (looped back from a send) are discarded.
TEST_F(Uart, OpenDiscardsReceivedInput)
{
	Case r = result("flush");

	EXPECT_EQ(r["before"], "3\n") << "the looped-back bytes did not arrive";
	EXPECT_EQ(r["after"], "0\n");
	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["status"], "0\n");
}

// With no arguments pinwatch holds the guest's console port and sleeps half
// a second between reads; DTR changes there show up as status lines.
TEST_F(Uart, NoArgumentsWatchesTtyS0EveryHalfSecond)
{
	Case r = result("noargs");

	EXPECT_NE(r["fds"].find("/dev/ttyS0\n"), std::string::npos) << r["fds"];
	EXPECT_EQ(r["sleep"], "0 500000000\n");
	expectrunsettings(r["before"], r["during"]);
	EXPECT_EQ(r["after"], r["before"]);
	EXPECT_EQ(r["out"], on + "dsr dtr RTS stx srx CTS CD ri DSR\n" + on);
	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["status"], "143\n");
}

// ttyS3 has a device node but no UART behind it: the driver lets the open
// through and fails the first request on the tty.
TEST_F(Uart, PortWithoutHardwareFailsToOpen)
{
	Case r = result("absent");

	EXPECT_EQ(r["err"], "openserial(): tcgetattr(): Input/output error\n"
			    "Error while initializing /dev/ttyS3.\n");
	EXPECT_EQ(r["out"], "");
	EXPECT_EQ(r["status"], "1\n");
}

// yes | head -c 4000 | pinwatch /dev/ttyS1 0 | head -1: once head has gone
// the run ends by SIGPIPE, and the port has its earlier settings back.
TEST_F(Uart, ReaderGoneRestoresTheSettingsAndEndsBySigpipe)
{
	Case r = result("readergone");

	expectreadergone(r);
}

// While one run holds ttyS1, a second is refused before it touches the
// port: the first run's settings and the received bytes stay as they were.
TEST_F(Uart, SecondRunOnTheSamePortIsRefused)
{
	Case r = result("secondrun");

	expectrunsettings(r["before"], r["during"]);
	EXPECT_EQ(r["status"], "1\n");
	EXPECT_EQ(r["err"], "openserial(): flock(): Resource temporarily unavailable\n"
			    "Error while initializing /dev/ttyS1.\n");
	EXPECT_EQ(r["out"], "");
	EXPECT_EQ(r["held"], r["during"]);
	EXPECT_EQ(r["inq"], "3\n") << "the looped-back bytes did not arrive";
	EXPECT_EQ(r["inqafter"], "3\n") << "the second run discarded the port's input";
	EXPECT_EQ(r["first"], "143\n");
	EXPECT_EQ(r["after"], r["before"]);
}

// stdbuf -oL pinwatch /dev/ttyS1 0.1 | grep -m1 CTS: grep leaves with its
// line and the port's lines stay as they are, yet the run ends at once, by
// SIGPIPE, with the port's earlier settings back.
TEST_F(Uart, GrepPipelineEndsWithinASecondOfItsLine)
{
	Case r = result("grepline");
	long took = std::stol("0" + r["took"]);

	EXPECT_LE(took, 100) << "centiseconds from grep's line to the run's end";
	expectreadergone(r);
}

// uartctl hangup (TIOCVHANGUP) and nothing after it.
TEST_F(Uart, HangupByAnotherProcessStillPutsTheSettingsBack)
{
	Case r = result("hangup");

	expecthungup(r, "/dev/ttyS1", false);
}

// uartctl takeover: the hangup, then at once a fresh open at 115200 baud.
TEST_F(Uart, HangupByANewOwnerKeepsItsSettings)
{
	Case r = result("takeover");

	expecthungup(r, "/dev/ttyS1", true);
}

// Another process sets the port up for itself during the run, without a
// hangup (uartctl own, 115200 baud, as a getty started on it): however the
// run ends, the port keeps the new owner's settings.
void expectowned(Case &r, const char *status)
{
	EXPECT_NE(settings(r["owner"]).ospeed, settings(r["before"]).ospeed) << r["owner"];
	EXPECT_EQ(r["after"], r["owner"]) << "the new owner's settings were undone";
	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["status"], status);
}

TEST_F(Uart, ANewOwnerWithoutAHangupKeepsItsSettingsAfterSigterm)
{
	Case r = result("ownersigterm");

	expectowned(r, "143\n");
}

TEST_F(Uart, ANewOwnerWithoutAHangupKeepsItsSettingsAtTheEndOfInput)
{
	Case r = result("ownerinput");

	expectowned(r, "0\n");
}

// A hangup by another process while the run's output is a full FIFO that no
// one reads, then SIGTERM: the port keeps the run's settings, and the first
// signal puts the earlier ones back at once, through a fresh open; a second
// ends the run by SIGTERM.
void expectstalledhangup(Case &r)
{
	expectrunsettings(r["before"], r["during"]);
	EXPECT_EQ(r["first"], r["before"]) << "the first SIGTERM left the run's settings";
	EXPECT_EQ(r["after"], r["before"]);
	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["status"], "143\n");
}

TEST_F(Uart, HangupUnderAStalledOutputThenSigtermRestoresAtOnce)
{
	Case r = result("stalledhangup");

	expectstalledhangup(r);
}

// The same boot on a USB serial adapter: QEMU's FTDI FT232B under ftdi_sio as
// /dev/ttyUSB0, with CTS, DSR and CD on. The driver answers DTR and RTS from
// its own record of what it set and reads the inputs over USB; init.sh
// unplugs the adapter by withdrawing its authorization, which detaches the
// driver and removes the tty as pulling the cable does.
class UsbSerial : public Uart {
protected:
	void SetUp() override
	{
		if (std::string why = cannotrun(x86, usb); !why.empty())
			GTEST_SKIP() << why;
	}
};

// The whole stack loads from the booted kernel's modules and binds the adapter.
TEST_F(UsbSerial, DriverBindsTheAdapterAsTtyUSB0)
{
	Case r = result("usbload");

	expectloaded(r, "/dev/ttyUSB0");
}

TEST_F(UsbSerial, ToggleInvertsRtsAndLeavesDtr)
{
	Case r = result("usbtoggle");

	expectusbtoggle(r);
}

TEST_F(UsbSerial, ToggleChangesRtsAloneWhileAnotherProcessMovesDtr)
{
	Case r = result("usbdtrtoggle");

	expectdtrtoggle(r, "dsr dtr rts stx srx CTS CD ri DSR\n");
}

// Another process sees the run's settings and drops DTR, which the driver
// reports from its own record; SIGTERM puts the earlier settings back.
TEST_F(UsbSerial, MonitorSeesDtrAndSigtermRestoresSettings)
{
	Case r = result("usbsigterm");

	expectsigtermed(r, on + "dsr dtr RTS stx srx CTS CD ri DSR\n" + on);
}

// Pulled out during monitor mode: the next read fails, the run ends at once
// with status 0, and the restore on a tty that has gone does not hang.
TEST_F(UsbSerial, UnplugEndsMonitorModeWithinTwoIntervals)
{
	Case r = result("usbunplug");

	expectunplugged(r, "/dev/ttyUSB0", on, 2 * 20 + 100);
}

TEST_F(UsbSerial, HangupUnderAStalledOutputThenSigtermRestoresAtOnce)
{
	Case r = result("usbstalledhangup");

	expectstalledhangup(r);
}

TEST_F(UsbSerial, ANewOwnerWithoutAHangupKeepsItsSettingsAfterSigterm)
{
	Case r = result("usbownersigterm");

	expectowned(r, "143\n");
}

// While the adapter is out its tty does not exist.
TEST_F(UsbSerial, AbsentAdapterFailsToOpen)
{
	Case r = result("usbabsent");

	EXPECT_EQ(r["err"], "openserial(): open(): No such file or directory\n"
			    "Error while initializing /dev/ttyUSB0.\n");
	EXPECT_EQ(r["out"], "");
	EXPECT_EQ(r["status"], "1\n");
}

// Plugged back in, the new ttyUSB0 takes a run as the first one did.
TEST_F(UsbSerial, ReplugGivesAWorkingTtyUSB0)
{
	Case r = result("usbreplug");

	expectreplugged(r, "/dev/ttyUSB0", on + "dsr DTR rts stx srx CTS CD ri DSR\n");
}

// Toggle mode watches its port while it waits for input, so an adapter
// pulled out meanwhile (the driver hangs the tty up) ends the run at once,
// with no character to come, and lets go of the port.
TEST_F(UsbSerial, UnplugInToggleModeEndsTheRunAtOnce)
{
	Case r = result("usbtogglegone");
	long took = std::stol("0" + r["took"]);

	EXPECT_LE(took, 100) << "centiseconds from the unplug to the end";
	EXPECT_EQ(r["out"], on + "dsr DTR rts stx srx CTS CD ri DSR\n");
	EXPECT_EQ(r["err"], "ERROR: /dev/ttyUSB0 was hung up\n");
	EXPECT_EQ(r["status"], "0\n");
}

// The cases every build runs, each in its guest: the arm64 and the armhf
// build (a 32-bit userland on the 64-bit kernel) on the arm64 guest's 16550 on
// PCI in loopback, on its USB serial adapter and on cdc_acm, the i386 build on
// the x86-64 guest's ttyS1, and the x86-64 guest's own programs on cdc_acm.
// Each case below is a test of every build of its kind, in suites named by
// the build and the kind: I386Uart, Arm64Uart, ArmhfUart, Arm64Usb, ArmhfUsb,
// Acm (the x86-64 guest's own), Arm64Acm, ArmhfAcm, and the 3e9 one of an
// armhf build with 32-bit time, ArmhfTime32Uart.
struct BuildCase {
	const char *name;
	void (*check)(const Build &);
	Kind kind;
};

const char *suiteof(Kind kind)
{
	switch (kind) {
	case uart: return "Uart";
	case usb: return "Usb";
	default: return "Acm";
	}
}

Case result(const Build &b, const std::string &name)
{
	return result(*b.guest, *b.dir ? std::string(b.dir) + "." + name : name);
}

// As on x86-64: RTS drives CTS, and the loopback and OUT2 bits stay set.
void buildtoggle(const Build &b)
{
	Case r = result(b, "toggle");

	expectloopbacktoggle(r);
	expectloopbackword(r);
}

// Another process drops DTR, which drives DSR in loopback; SIGTERM ends the
// run with the settings from before it back.
void builddtrsigterm(const Build &b)
{
	Case r = result(b, "dtrsigterm");

	expectsigtermed(r, on + "dsr dtr RTS stx srx CTS CD ri dsr\n" + on);
}

// pinwatch TTY 3e9: a wait longer than a 32-bit time_t holds either sleeps
// or is refused; a wait that fails at once and is made again spins, at some
// 100 ticks in the second measured.
void buildlongwait(const Build &b)
{
	Case r = result(b, "longwait");

	if (r["status"] == "1\n") {
		EXPECT_EQ(r["err"], "ERROR: invalid interval 3e9\n");
		EXPECT_EQ(r["out"], "");
		EXPECT_EQ(r["after"], r["before"]);
		return;
	}
	long ticks = std::stol("0" + r["ticks"]);
	testing::Test::RecordProperty("ticks", (int)ticks);
	EXPECT_LE(ticks, 10) << "ticks of 10 ms of processor time in 1 s";
	expectsigtermed(r, on);
}

// QEMU's FTDI adapter under ftdi_sio: RTS alone moves, CTS, DSR and CD on.
void buildusbtoggle(const Build &b)
{
	Case load = result(*b.guest, "usbload"), r = result(b, "usbtoggle");

	expectloaded(load, "/dev/ttyUSB0");
	expectusbtoggle(r);
}

// cdc_acm with its far end in the guest: dummy_hcd, a USB host and device
// controller in software, with g_serial (use_acm=1) as the device, whose
// tty is /dev/ttyGS0; cdc-acm binds it on the host side as /dev/ttyACM0,
// where pinwatch runs. The host side reads CD and DSR on while a process
// holds ttyGS0 open, and CTS always; removing g_serial is an unplug.
const std::string acmport = "/dev/ttyACM0";
const std::string nofarend = "dsr DTR RTS stx srx CTS cd ri dsr\n";

void acmload(const Build &b)
{
	Case r = result(*b.guest, "acmload");

	expectloaded(r, "/dev/ttyACM0 and /dev/ttyGS0");
}

// The far end opens ttyGS0, holds it a second and closes it. The driver hangs
// a tty up when carrier drops unless CLOCAL is set: the run lives on past the
// close to its SIGTERM, and puts the earlier settings back.
void acmmonitor(const Build &b)
{
	Case r = result(b, "acmmonitor");

	expectsigtermed(r, nofarend + on + nofarend);
}

// With the far end's port open, "ab\n" inverts RTS three times.
void acmtoggle(const Build &b)
{
	Case r = result(b, "acmtoggle");

	expectusbtoggle(r);
}

// With the far end's port open, DTR moved by another process as on ttyS1.
void acmdtrtoggle(const Build &b)
{
	Case r = result(b, "acmdtrtoggle");

	expectdtrtoggle(r, "dsr dtr rts stx srx CTS CD ri DSR\n");
}

// A hangup, or a takeover, as on ttyS1.
template <bool newowner> void acmhangup(const Build &b)
{
	Case r = result(b, newowner ? "acmtakeover" : "acmhangup");

	expecthungup(r, acmport, newowner);
}

// pinwatch on the gadget's own side, a tty without modem-control lines: the
// driver refuses TIOCMGET, the run ends with the messages of a failed read,
// nothing went out to the host side, and the settings are back (the driver
// keeps its own speed and control modes; the output modes show the restore).
// The host side does count bytes that come: two sent after the run.
void acmgadget(const Build &b)
{
	Case r = result(b, "acmgadget");

	EXPECT_EQ(r["err"], failedread("/dev/ttyGS0", "Inappropriate ioctl for device"));
	EXPECT_EQ(r["out"], "");
	EXPECT_EQ(r["status"], "0\n");
	EXPECT_NE(r["before"], "");
	EXPECT_EQ(r["after"], r["before"]);
	EXPECT_EQ(r["received"], "0\n") << "bytes on the line";
	EXPECT_EQ(r["sent"], "2\n") << "the host side does not count what comes";
}

// rmmod g_serial during monitor mode: the run ends within a second.
void acmunplug(const Build &b)
{
	Case r = result(b, "acmunplug");

	expectunplugged(r, acmport, nofarend, 100);
}

// insmod g_serial again: a new ttyACM0, and a new run on it works.
void acmreplug(const Build &b)
{
	Case r = result(b, "acmreplug");

	expectreplugged(r, acmport, nofarend + "dsr DTR rts stx srx CTS cd ri dsr\n");
}

const BuildCase buildcases[] = {
	{ "ToggleInLoopbackInvertsRtsAndCtsFollows", buildtoggle, uart },
	{ "MonitorSeesDtrDropAndSigtermRestoresSettings", builddtrsigterm, uart },
	{ "IntervalOf3e9SleepsOrIsRefused", buildlongwait, uart },
	{ "ToggleOnTtyUSB0InvertsRtsAlone", buildusbtoggle, usb },
	{ "ModulesLoadAndBothTtysAppear", acmload, acmown },
	{ "MonitorSurvivesTheFarEndClosingAndSigtermRestoresSettings", acmmonitor, acm },
	{ "ToggleWithTheFarEndOpenInvertsRtsAlone", acmtoggle, acm },
	{ "ToggleChangesRtsAloneWhileAnotherProcessMovesDtr", acmdtrtoggle, acmown },
	{ "HangupByAnotherProcessStillPutsTheSettingsBack", acmhangup<false>, acmown },
	{ "HangupByANewOwnerKeepsItsSettings", acmhangup<true>, acmown },
	{ "GadgetSideWithoutModemLinesFailsTheReadAndRestores", acmgadget, acmown },
	{ "UnplugEndsMonitorModeWithinASecond", acmunplug, acm },
	{ "ReplugGivesAWorkingTtyACM0", acmreplug, acm },
};

class BuildTest : public testing::Test {
public:
	BuildTest(const Build &b, const BuildCase &c) : build(b), what(c) {}

	void SetUp() override
	{
		if (!build.missing.empty())
			GTEST_SKIP() << "no " << build.dir << " build: " << build.missing;
		if (std::string why = cannotrun(*build.guest, what.kind); !why.empty())
			GTEST_SKIP() << why;
	}

	void TestBody() override { what.check(build); }

private:
	const Build &build;
	const BuildCase &what;
};

const bool registered = [] {
	for (const Build &b : builds)
		for (const BuildCase &c : buildcases)
			if ((b.kinds & c.kind) && (!b.only || strcmp(b.only, c.name) == 0))
				testing::RegisterTest((b.suite + std::string(suiteof(c.kind))).c_str(),
				    c.name, nullptr, nullptr, __FILE__, __LINE__,
				    [&b, &c]() -> BuildTest * { return new BuildTest(b, c); });
	return true;
}();

} // namespace
