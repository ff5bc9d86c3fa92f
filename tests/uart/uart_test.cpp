// pinwatch against the real Linux 8250 driver: one QEMU guest boot runs every
// case of init.sh on the guest's second UART, and then on a USB serial adapter,
// and each test below checks its case's part of the console log.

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
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Case = std::map<std::string, std::string>;

// A guest that hangs must fail the test, not the suite's timeout.
constexpr auto guesttimeout = std::chrono::seconds(90);

const std::string on = "dsr DTR RTS stx srx CTS CD ri DSR\n";

struct Guest {
	std::string skip;	// why the guest cannot run here
	std::string problem;	// why it ran but gave no results
	std::string log;	// the console, whole
	std::map<std::string, Case> cases;
	std::string usbskip;	// why the USB serial cases cannot run
};

Guest guest;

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

// The newest of the installed kernels, whatever their versions.
std::string findkernel()
{
	std::string best;
	std::error_code ec;

	for (const auto &e : fs::directory_iterator("/boot", ec)) {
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

// The USB serial stack, in the order it loads, from the booted kernel's own
// modules; busybox's insmod reads a .ko.xz as it is.
void addusbmodules(const std::string &kernel, const fs::path &dest)
{
	static const char *const modules[] = { "common/usb-common", "core/usbcore",
		"host/xhci-hcd", "host/xhci-pci", "serial/usbserial", "serial/ftdi_sio" };
	std::string version = fs::path(kernel).filename().string().substr(8);
	fs::path dir = fs::path("/lib/modules") / version / "kernel/drivers/usb";
	int n = 0;

	fs::create_directories(dest);
	for (const char *m : modules) {
		fs::path ko = dir / (std::string(m) + ".ko");
		if (access(ko.c_str(), R_OK) != 0)
			ko += ".xz";
		if (access(ko.c_str(), R_OK) != 0) {
			guest.usbskip = "no module " + (dir / m).string() + ".ko[.xz] for " + kernel;
			fs::remove_all(dest);
			return;
		}
		fs::copy_file(ko, dest / (std::to_string(++n) + "-" + ko.filename().string()));
	}
}

void makeinitramfs(const std::string &dir, const std::string &busybox,
    const std::string &cpio, const std::string &image)
{
	fs::path root = fs::path(dir) / "root";
	for (const char *d : { "bin", "dev", "proc", "sys", "tmp" })
		fs::create_directories(root / d);
	fs::copy_file(busybox, root / "bin/busybox");
	fs::create_symlink("busybox", root / "bin/sh");
	fs::copy_file(PINWATCH, root / "bin/pinwatch");
	fs::copy_file(UARTCTL, root / "bin/uartctl");
	fs::copy_file(INIT_SCRIPT, root / "init");
	fs::permissions(root / "init", fs::perms::owner_all | fs::perms::group_read |
	    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

	std::string why;
	std::string script = "cd '" + root.string() + "' && find . | '" + cpio +
	    "' -o -H newc --quiet > '" + image + "'";
	if (!succeeds({ .program = "/bin/sh", .args = { "-c", script } }, &why))
		guest.problem = "building the initramfs: " + why;
}

void boot()
{
	static bool booted;	// one boot serves every suite
	if (booted)
		return;
	booted = true;
#ifndef __x86_64__
	guest.skip = "the guest programs are built for this host, which is not x86-64";
	return;
#endif
	std::string qemu = findprogram("qemu-system-x86_64");
	std::string kernel = findkernel();
	std::string busybox = "/bin/busybox";
	std::string cpio = findprogram("cpio");

	if (qemu.empty())
		guest.skip = "qemu-system-x86_64 not found (package qemu-system-x86)";
	else if (kernel.empty())
		guest.skip = "no kernel /boot/vmlinuz-* (package linux-image-amd64)";
	else if (access(kernel.c_str(), R_OK) != 0)
		guest.skip = kernel + " is not readable";
	else if (access(busybox.c_str(), X_OK) != 0)
		guest.skip = "no /bin/busybox (package busybox-static)";
	else if (cpio.empty())
		guest.skip = "cpio not found (package cpio)";
	if (!guest.skip.empty())
		return;

	char tmpl[] = "/tmp/uart-guest-XXXXXX";
	if (!mkdtemp(tmpl)) {
		guest.problem = std::string("mkdtemp: ") + strerror(errno);
		return;
	}
	std::string dir = tmpl, image = dir + "/initramfs.cpio";
	std::string console = dir + "/console.log";

	addusbmodules(kernel, dir + "/root/usb");
	makeinitramfs(dir, busybox, cpio, image);
	if (guest.problem.empty()) {
		std::string why;
		if (!succeeds({ .program = qemu, .args = { "-accel", "tcg", "-m", "256",
		    "-display", "none", "-no-reboot", "-monitor", "none", "-nodefaults",
		    "-kernel", kernel, "-initrd", image,
		    "-append", "console=ttyS0 quiet panic=-1",
		    "-serial", "file:" + console, "-serial", "null",
		    "-device", "qemu-xhci,id=xhci", "-chardev", "file,id=u0,path=" + dir + "/ftdi",
		    "-device", "usb-serial,id=ftdi,chardev=u0,bus=xhci.0" },
		    .limit = guesttimeout }, &why))
			guest.problem = why;
		guest.log = slurp(console);
		if (!parse(guest.log, &guest.cases) && guest.problem.empty())
			guest.problem = "the guest did not finish every case";
	}
	fs::remove_all(dir);
}

class Uart : public testing::Test {
protected:
	static void SetUpTestSuite() { boot(); }

	void SetUp() override
	{
		if (!guest.skip.empty())
			GTEST_SKIP() << "UART guest test skipped: " << guest.skip;
	}

	// The results of one case; a failure when the guest never got there.
	static Case result(const std::string &name)
	{
		auto it = guest.cases.find(name);
		if (it == guest.cases.end()) {
			ADD_FAILURE() << "no results for case " << name << ": "
			    << guest.problem << "\nend of console:\n" << logtail();
			return {};
		}
		if (!guest.problem.empty())
			ADD_FAILURE() << guest.problem << "\nend of console:\n" << logtail();
		return it->second;
	}

	static std::string logtail()
	{
		size_t n = std::min<size_t>(guest.log.size(), 2048);
		return guest.log.substr(guest.log.size() - n);
	}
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

// In loopback RTS drives CTS: each of the four inversions of "abc\n" turns
// both off or on, and the run ends at the end of input.
TEST_F(Uart, ToggleInLoopbackInvertsRtsAndCtsFollows)
{
	Case r = result("toggle");
	std::string off = "dsr DTR rts stx srx cts CD ri DSR\n";

	EXPECT_EQ(r["out"], on + off + on + off + on);
	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["status"], "0\n");
}

// The driver reports loopback (0x8000) and OUT2 (0x4000) in the word; toggle
// mode writes them back untouched, or the port would leave loopback.
TEST_F(Uart, ToggleKeepsTheBitsAboveDsr)
{
	Case r = result("toggle");
	unsigned long word = std::stoul(r["word"].empty() ? "0" : r["word"], nullptr, 16);

	EXPECT_EQ(word & 0xc000, 0xc000u) << r["word"];
	EXPECT_EQ(word & 0x004, 0x004u) << "RTS is not back on: " << r["word"];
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

// The status line waits in the buffer of a file until the signal ends the
// run, and the settings from before the run come back.
TEST_F(Uart, SigtermRestoresSettingsAndWritesTheBufferedLine)
{
	Case r = result("sigterm");

	expectrunsettings(r["before"], r["during"]);
	EXPECT_EQ(r["waiting"], "0\n") << "a line left the buffer before the end";
	EXPECT_EQ(r["after"], r["before"]);
	EXPECT_EQ(r["out"], on);
	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["status"], "143\n");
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

	EXPECT_EQ(r["out"], on);
	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["status"], "141\n");
	EXPECT_NE(r["before"], "");
	EXPECT_EQ(r["after"], r["before"]);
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

	EXPECT_EQ(r["out"], on);
	EXPECT_LE(took, 100) << "centiseconds from grep's line to the run's end";
	EXPECT_EQ(r["status"], "141\n");
	EXPECT_EQ(r["err"], "");
	EXPECT_NE(r["before"], "");
	EXPECT_EQ(r["after"], r["before"]);
}

// Another process hangs the port up (TIOCVHANGUP, as a getty does): the
// run's descriptor is dead but the port lives on, and gets its earlier
// settings back through a fresh open.
TEST_F(Uart, HangupByAnotherProcessStillPutsTheSettingsBack)
{
	Case r = result("hangup");

	expectrunsettings(r["before"], r["during"]);
	EXPECT_EQ(r["err"], "getstatus: TIOCMGET: Input/output error\n"
			    "ERROR: failed to get status of /dev/ttyS1\n");
	EXPECT_EQ(r["status"], "0\n");
	EXPECT_EQ(r["after"], r["before"]);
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
		Uart::SetUp();
		if (!IsSkipped() && !guest.usbskip.empty())
			GTEST_SKIP() << "USB serial guest test skipped: " << guest.usbskip;
	}
};

// The whole stack loads from the booted kernel's modules and binds the adapter.
TEST_F(UsbSerial, DriverBindsTheAdapterAsTtyUSB0)
{
	Case r = result("usbload");

	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["ready"], "0\n") << "no /dev/ttyUSB0 within 10 s";
}

// Three characters invert RTS three times; DTR and the inputs stay as read.
TEST_F(UsbSerial, ToggleInvertsRtsAndLeavesDtr)
{
	Case r = result("usbtoggle");
	std::string off = "dsr DTR rts stx srx CTS CD ri DSR\n";

	EXPECT_EQ(r["out"], on + off + on + off);
	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["status"], "0\n");
}

// Another process sees the run's settings and drops DTR, which the driver
// reports from its own record; SIGTERM puts the earlier settings back.
TEST_F(UsbSerial, MonitorSeesDtrAndSigtermRestoresSettings)
{
	Case r = result("usbsigterm");

	expectrunsettings(r["before"], r["during"]);
	EXPECT_EQ(r["waiting"], "0\n") << "a line left the buffer before the end";
	EXPECT_EQ(r["after"], r["before"]);
	EXPECT_EQ(r["out"], on + "dsr dtr RTS stx srx CTS CD ri DSR\n" + on);
	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["status"], "143\n");
}

// Pulled out during monitor mode: the next read fails, the run ends at once
// with status 0, and the restore on a tty that has gone does not hang.
TEST_F(UsbSerial, UnplugEndsMonitorModeWithinTwoIntervals)
{
	Case r = result("usbunplug");
	long took = std::stol("0" + r["took"]);

	EXPECT_LE(took, 2 * 20 + 100) << "centiseconds from the unplug to the end, interval 0.2 s";
	EXPECT_EQ(r["out"], on);
	EXPECT_EQ(r["err"], "getstatus: TIOCMGET: Input/output error\n"
			    "ERROR: failed to get status of /dev/ttyUSB0\n");
	EXPECT_EQ(r["status"], "0\n");
	EXPECT_EQ(r["gone"], "0\n") << "/dev/ttyUSB0 is still there";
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

	EXPECT_EQ(r["ready"], "0\n") << "no /dev/ttyUSB0 within 10 s";
	EXPECT_EQ(r["out"], on + "dsr DTR rts stx srx CTS CD ri DSR\n");
	EXPECT_EQ(r["err"], "");
	EXPECT_EQ(r["status"], "0\n");
}

// Toggle mode waits for its input, so an adapter pulled out meanwhile shows at
// the next character: the inversion fails, then the read, and the run ends.
TEST_F(UsbSerial, UnplugInToggleModeShowsAtTheNextCharacter)
{
	Case r = result("usbtogglegone");

	EXPECT_EQ(r["out"], on + "dsr DTR rts stx srx CTS CD ri DSR\n");
	EXPECT_EQ(r["err"], "setstatus: TIOCMSET: Input/output error\n"
			    "getstatus: TIOCMGET: Input/output error\n"
			    "ERROR: failed to get status of /dev/ttyUSB0\n");
	EXPECT_EQ(r["status"], "0\n");
}

} // namespace
