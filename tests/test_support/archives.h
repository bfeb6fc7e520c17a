#pragma once
// Archives with exactly the entries a test names, made by python's tarfile and zipfile modules.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace palvenor::test {

// Runs python3 on `body` (after helpers that add entries to the tar.xz `t` or the zip `z`), writing
// the archive `out`.
inline std::filesystem::path craft_archive(std::filesystem::path const& out, std::string const& body, bool zip = false) {
    std::string script = R"(import io, sys, tarfile, zipfile
def f(t, name, data=b"x", mode=0o644):
    i = tarfile.TarInfo(name); i.size = len(data); i.mode = mode; t.addfile(i, io.BytesIO(data))
def d(t, name, mode=0o755):
    i = tarfile.TarInfo(name); i.type = tarfile.DIRTYPE; i.mode = mode; t.addfile(i)
def l(t, name, target):
    i = tarfile.TarInfo(name); i.type = tarfile.SYMTYPE; i.linkname = target; t.addfile(i)
def h(t, name, target):
    i = tarfile.TarInfo(name); i.type = tarfile.LNKTYPE; i.linkname = target; t.addfile(i)
def special(t, name, kind):
    i = tarfile.TarInfo(name); i.type = kind; i.devmajor = 1; i.devminor = 3; t.addfile(i)
def zf(z, name, data=b"x", mode=0o644):
    i = zipfile.ZipInfo(name); i.external_attr = mode << 16; z.writestr(i, data)
)";
    if (zip) script += "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n";
    else script += "with tarfile.open(sys.argv[1], 'w:xz', format=tarfile.GNU_FORMAT) as t:\n";
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) script += "    " + line + "\n";
    platform::ProcessOptions o;
    auto const python = platform::find_program("python3", std::string("/usr/local/bin:/usr/bin:/bin"));
    o.argv = {python ? python->string() : std::string("python3"), "-c", script, out.string()};
    auto made = platform::run(o, "", std::chrono::seconds(60));
    EXPECT_TRUE(made && made->status.success()) << (made ? made->err : made.error().text);
    return out;
}

}  // namespace palvenor::test
