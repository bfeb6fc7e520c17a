/*
 * Carries a small Python package as text and keeps a copy of it on disk. The kFile constants hold
 * the source files, python_package_files pairs them with their file names, and
 * install_python_package writes those that differ below the helper home and returns the folder to
 * import from. On the Python side __main__.py picks a command, actions.py loads and runs the
 * declared functions, and client.py calls the workspace's API. A change to the text reaches a
 * computer at the next install, because files are compared by content and not by version.
 */
#include "helper/src/actions/python_package.h"

#include <fmt/format.h>

#include "platform/files.h"

namespace palvenor::helper {

namespace {

// The package's files, byte for byte as they are written.
constexpr std::string_view kFile0 = R"PY("""Palvenor actions for Python.

Declare a function in a workspace's actions folder with ``@action`` and the Palvenor Helper on this
computer offers it to the workspace as a job. ``current_task`` tells a program that a job launched
which task it was started for, and ``Client`` calls the workspace's API.
"""

__version__ = "0.1.0"

import os

from .actions import ActionError, Run, action
from .client import Client, PalvenorError

__all__ = ["action", "current_task", "Client", "Run", "ActionError", "PalvenorError"]


def current_task():
    """The task this program was started for, or None."""
    task_id = os.environ.get("PALVENOR_TASK_ID", "")
    if not task_id:
        return None
    return {
        "id": task_id,
        "key": os.environ.get("PALVENOR_TASK_KEY", ""),
        "title": os.environ.get("PALVENOR_TASK_TITLE", ""),
        "board_id": os.environ.get("PALVENOR_BOARD_ID", ""),
        "board_name": os.environ.get("PALVENOR_BOARD_NAME", ""),
    }
)PY";

// The docstring doubles as the usage text: any other set of arguments prints it to standard error
// and exits with 2. Both commands answer in JSON, one object per line, on the original standard
// output. manifest sends a single line holding the actions and the errors. run may send progress
// and log lines while the function works, then ends with a result line and status 0, or with an
// error line and status 1 when an Exception was raised. Whoever reads the output relies on these
// line types and exit codes, so change both sides together.
constexpr std::string_view kFile1 = R"PY("""What a helper calls:

    python -m palvenor manifest <folder>      the actions a folder declares
    python -m palvenor run <file> <action>    one action, for the job on stdin
"""

import sys

from . import actions


def main(args):
    if len(args) == 2 and args[0] == "manifest":
        return actions.manifest_command(args[1])
    if len(args) == 3 and args[0] == "run":
        return actions.run_command(args[1], args[2])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
)PY";

constexpr std::string_view kFile2 = R"PY("""Declaring actions, running one for a job, and the answer channel to the helper."""

import importlib.machinery
import io
import json
import os
import re
import sys
import traceback
import types

APPLIES_TO = ("any", "task", "board")
INPUT_TYPES = ("text", "number", "boolean", "path", "choice")
RESERVED = ("open", "launch")

_ID_RULE = re.compile(r"[A-Za-z_][A-Za-z0-9_]{0,79}")
_STORED_PATH = re.compile(r"([a-z][a-z0-9_-]{1,39}):(?!//)(.*)", re.DOTALL)

_declared = []
_channel = None


class ActionError(Exception):
    """A mistake in how an action is declared or asked for; its text is shown to people as it is."""


def _words(key):
    return str(key).replace("_", " ").strip().capitalize()


def _input(action_id, entry):
    if isinstance(entry, str):
        entry = {"key": entry}
    if not isinstance(entry, dict) or not entry.get("key"):
        raise ActionError("{}: every input needs a key".format(action_id))
    key = str(entry["key"])
    kind = entry.get("type", "text")
    if kind not in INPUT_TYPES:
        raise ActionError("{}: input {!r} has type {!r}; use one of {}".format(
            action_id, key, kind, ", ".join(INPUT_TYPES)))
    label = entry.get("label") or _words(key)
    declared = {"key": key, "label": str(label), "type": kind, "required": bool(entry.get("required", False))}
    if "default" in entry:
        declared["default"] = entry["default"]
    if kind == "choice":
        options = [str(option) for option in (entry.get("options") or ())]
        if not options:
            raise ActionError("{}: the choice {!r} has no options".format(action_id, key))
        declared["options"] = options
    return declared


def _output(action_id, entry):
    if isinstance(entry, str):
        entry = {"key": entry}
    if not isinstance(entry, dict) or not entry.get("key"):
        raise ActionError("{}: every output needs a key".format(action_id))
    key = str(entry["key"])
    return {"key": key, "label": str(entry.get("label") or _words(key))}


def action(name=None, description="", inputs=(), outputs=(), applies_to="any", interactive=False,
           interpreter="", folder=False):
    """Declares a function as a helper action; the function's name is the action's id."""
    if callable(name):
        return action()(name)

    def declare(function):
        action_id = function.__name__
        if not isinstance(action_id, str) or not _ID_RULE.fullmatch(action_id):
            raise ActionError("{!r} cannot be an action id".format(action_id))
        if action_id in RESERVED:
            raise ActionError("{!r} is one of the helper's own actions; rename the function".format(action_id))
        if applies_to not in APPLIES_TO:
            raise ActionError("{}: applies_to must be one of {}".format(action_id, ", ".join(APPLIES_TO)))
        declared_inputs = [_input(action_id, entry) for entry in (inputs or ())]
        keys = [entry["key"] for entry in declared_inputs]
        if len(set(keys)) != len(keys):
            raise ActionError("{}: two inputs share a key".format(action_id))
        outs = [_output(action_id, entry) for entry in (outputs or ())]
        doc = (function.__doc__ or "").strip()
        doc = doc.splitlines()[0].strip() if doc else ""
        shown = name if name is not None else _words(action_id)
        declaration = {
            "id": action_id,
            "name": str(shown)[:120],
            "description": str(description if description else doc)[:500],
            "applies_to": applies_to,
            "interactive": bool(interactive),
            "inputs": declared_inputs,
        }
        if outs:
            declaration["outputs"] = outs
        if interpreter:
            declaration["interpreter"] = str(interpreter)
        if folder:
            declaration["folder"] = True
        function.palvenor_action = declaration
        _declared.append(function)
        return function

    return declare


def _send(line):
    channel = _channel if _channel is not None else sys.stdout
    channel.write(json.dumps(line) + "\n")
    channel.flush()


def answer_channel():
    """Keeps the real standard output for answers and points everything else at standard error."""
    global _channel
    sys.stdout.flush()
    _channel = io.open(os.dup(1), "w", encoding="utf-8", newline="\n")
    os.dup2(2, 1)
    sys.stdout = sys.stderr


class Run:
    """What an action is given: the job's inputs and context, and ways to report how it goes."""

    def __init__(self, job):
        job = job if isinstance(job, dict) else {}
        context = job.get("context")
        context = context if isinstance(context, dict) else {}
        self._job = job
        self.job_id = job.get("id") or ""
        self.inputs = job.get("inputs") or {}
        self.task = context.get("task") or None
        board = context.get("board")
        if board:
            self.board = board
        elif isinstance(self.task, dict):
            self.board = {"id": self.task.get("board_id", ""), "name": self.task.get("board_name", "")}
        else:
            self.board = None
        self.requested_by = context.get("requested_by") or {}
        self.roots = job.get("roots") or {}
        self.folder = job.get("folder") or os.environ.get("PALVENOR_FOLDER", "") or ""
        self._client = None

    def local(self, path):
        """A stored path as this computer finds it; any other text as it is."""
        text = "" if path is None else str(path)
        match = _STORED_PATH.fullmatch(text)
        if not match:
            return path
        name, inside = match.group(1), match.group(2)
        if name not in self.roots:
            raise ActionError("This computer does not see the storage root {}".format(name))
        parts = []
        for part in re.split(r"[\\/]", inside):
            if part in ("", "."):
                continue
            if part == "..":
                raise ActionError("{} climbs out of its storage root".format(text))
            parts.append(part)
        folder = self.roots[name]
        return os.path.join(folder, *parts) if parts else folder

    def portable(self, path):
        """A local path on one of the roots written the stored way; any other path as it is."""
        real = os.path.realpath(path)
        roots = sorted(self.roots.items(), key=lambda item: len(str(item[1])), reverse=True)
        for name, folder in roots:
            try:
                inside = os.path.relpath(real, os.path.realpath(folder))
            except ValueError:
                continue
            if inside == ".":
                return name + ":"
            if inside.split(os.sep)[0] != ".." and not os.path.isabs(inside):
                return "{}:{}".format(name, inside.replace(os.sep, "/"))
        return path

    def progress(self, fraction=None, message=""):
        """How far along the action is (0 to 1) and what it is doing now."""
        line = {"type": "progress", "message": str(message)[:300]}
        if fraction is not None:
            line["progress"] = min(1.0, max(0.0, float(fraction)))
        _send(line)

    def log(self, message):
        """A line for the helper's log."""
        _send({"type": "log", "message": str(message)[:2000]})

    @property
    def client(self):
        """The workspace's API as the person who asked, for as long as the action runs."""
        if self._client is None:
            from .client import Client
            self._client = Client()
        return self._client


def _load(path):
    folder = os.path.dirname(os.path.abspath(path))
    if folder not in sys.path:
        sys.path.insert(0, folder)
    stem = os.path.splitext(os.path.basename(path))[0]
    module_name = "palvenor_action_" + re.sub(r"\W", "_", stem)
    if not path.endswith(tuple(importlib.machinery.SOURCE_SUFFIXES)):
        raise ActionError("{} is not a Python file".format(os.path.basename(path)))
    loader = importlib.machinery.SourceFileLoader(module_name, path)
    module = types.ModuleType(module_name)
    module.__file__ = path
    module.__loader__ = loader
    sys.modules[module_name] = module
    del _declared[:]
    try:
        loader.exec_module(module)
        return list(_declared)
    finally:
        del _declared[:]


def _short(error, path=None):
    """The error as a person reads it on the job."""
    if isinstance(error, ActionError):
        return str(error)
    line = None
    if isinstance(error, SyntaxError):
        text = "SyntaxError: {}".format(error.msg)
        line = error.lineno
    else:
        text = type(error).__name__
        if str(error):
            text += ": " + str(error)
        if path:
            wanted = os.path.abspath(path)
            for frame in traceback.extract_tb(error.__traceback__):
                if os.path.abspath(frame.filename) == wanted:
                    line = frame.lineno
    return "{} (line {})".format(text, line) if line is not None else text


def manifest(folder):
    """The actions the Python files of a folder declare, and the files that failed."""
    actions, errors, seen = [], [], {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".py") or name.startswith("_") or name.startswith("."):
            continue
        path = os.path.join(folder, name)
        try:
            functions = _load(path)
        except Exception as error:
            errors.append({"file": name, "error": _short(error, path)})
            continue
        for function in functions:
            declaration = dict(function.palvenor_action)
            action_id = declaration["id"]
            if action_id in seen:
                errors.append({"file": name, "error": "{} is already an action in {}".format(action_id, seen[action_id])})
                continue
            seen[action_id] = name
            declaration["file"] = name
            actions.append(declaration)
    return {"actions": actions, "errors": errors}


def run(path, action_id, job):
    """Runs the action of that id from that file for the job; answers its outputs."""
    functions = _load(path)
    for function in functions:
        if function.palvenor_action["id"] == action_id:
            break
    else:
        raise ActionError("{} declares no action {!r}".format(os.path.basename(path), action_id))
    job = dict(job) if isinstance(job, dict) else {}
    given = job.get("inputs")
    inputs = dict(given) if isinstance(given, dict) else {}
    for entry in function.palvenor_action["inputs"]:
        value = inputs.get(entry["key"])
        if value is None or (isinstance(value, str) and value == ""):
            if "default" in entry:
                inputs[entry["key"]] = entry["default"]
            elif entry["required"]:
                raise ActionError("The input {!r} is missing".format(entry["label"]))
    job["inputs"] = inputs
    outputs = function(Run(job))
    if outputs is None:
        outputs = {}
    elif not isinstance(outputs, dict):
        outputs = {"result": outputs}
    json.dumps(outputs)
    return outputs


def manifest_command(folder):
    answer_channel()
    _send(manifest(folder))
    return 0


def run_command(path, action_id):
    answer_channel()
    try:
        raw = sys.stdin.buffer.read()
        text = raw.decode("utf-8")
        job = json.loads(text) if text else {}
        outputs = run(path, action_id, job)
    except Exception as error:
        traceback.print_exc()
        _send({"type": "error", "message": _short(error, path)})
        return 1
    _send({"type": "result", "outputs": outputs})
    return 0
)PY";

// This module imports __version__ from the package while __init__.py is still running, so
// __init__.py has to set __version__ above its own imports. Slashes are trimmed on both sides of
// the join: "base/" and "/cards/5" give "base/v1/cards/5". Task ids are quoted with no safe
// characters, so "a/b" stays one path segment, "a%2Fb". HTTPError is a kind of URLError and is
// caught first, which keeps the API's status; status 0 means that no answer came or that the
// address or token is missing. An empty answer gives None.
constexpr std::string_view kFile3 = R"PY("""The workspace's API from Python, for an action or a script in a desktop app."""

import json
import os
import platform
import urllib.error
import urllib.parse
import urllib.request

from . import __version__


class PalvenorError(Exception):
    """A request that the API refused (status) or that could not be made (status 0)."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def _reason(error):
    try:
        value = json.loads(error.read().decode("utf-8"))
    except Exception:
        value = None
    detail = None
    if isinstance(value, dict):
        for key in ("detail", "error", "message"):
            if value.get(key):
                detail = value[key]
                break
    if isinstance(detail, list):
        detail = "; ".join(
            str(item["msg"]) if isinstance(item, dict) and "msg" in item else str(item) for item in detail)
    if detail is None or detail == "":
        return "The API answered {}".format(error.code)
    return str(detail)


def _escape(task):
    return urllib.parse.quote(str(task), safe="")


def _unwrap(answer, kind):
    if isinstance(answer, dict) and kind in answer:
        return answer[kind]
    return answer


class Client:
    """Calls the workspace's API; url and token default to PALVENOR_URL and PALVENOR_API_TOKEN."""

    def __init__(self, url=None, token=None, timeout=30):
        url = url if url is not None else os.environ.get("PALVENOR_URL", "")
        token = token if token is not None else os.environ.get("PALVENOR_API_TOKEN", "")
        self.url = str(url or "").strip().rstrip("/")
        self.token = str(token or "").strip()
        self.timeout = timeout
        if not self.url:
            raise PalvenorError(0, "No Palvenor address: pass url= or set PALVENOR_URL")
        if not self.token:
            raise PalvenorError(0, "No API token: pass token= or set PALVENOR_API_TOKEN")

    def request(self, method, path, body=None, params=None):
        address = self.url + "/v1/" + str(path).lstrip("/")
        if params:
            address += "?" + urllib.parse.urlencode(params)
        headers = {
            "Authorization": "Bearer " + self.token,
            "Accept": "application/json",
            "User-Agent": "palvenor-python/{} Python/{}".format(__version__, platform.python_version()),
        }
        data = None
        if body is not None:
            data = json.dumps(body).encode("utf-8")
            headers["Content-Type"] = "application/json"
        request = urllib.request.Request(address, data=data, headers=headers, method=method)
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as answer:
                raw = answer.read()
        except urllib.error.HTTPError as error:
            raise PalvenorError(error.code, _reason(error))
        except (urllib.error.URLError, OSError) as error:
            raise PalvenorError(0, "Could not reach {}: {}".format(self.url, getattr(error, "reason", error)))
        if not raw:
            return None
        return json.loads(raw.decode("utf-8"))

    def get(self, path, **params):
        return self.request("GET", path, params=params or None)

    def post(self, path, body=None):
        return self.request("POST", path, body if body is not None else {})

    def patch(self, path, body=None):
        return self.request("PATCH", path, body if body is not None else {})

    def delete(self, path):
        return self.request("DELETE", path)

    def task(self, task):
        return _unwrap(self.get("cards/" + _escape(task)), "card")

    def comment(self, task, message):
        return _unwrap(self.post("comments/", {"card": task, "message": message}), "comment")

    def update_task(self, task, **fields):
        return _unwrap(self.patch("cards/" + _escape(task), fields), "card")
)PY";

}  // namespace

// The single list that ties file names to texts. A new module of the package needs its constant
// above and an entry here, or it is not installed and an import of it fails on the Python side.
// The names are joined to the package folder as they stand. Install works through the entries in
// this order and stops at the first failure.
std::vector<std::pair<std::string_view, std::string_view>> const& python_package_files() {
    // Built on the first call and shared by later ones; the language makes that first construction
    // happen once even with several threads. The views point at string literals, which live as
    // long as the program, so callers may keep them.
    static std::vector<std::pair<std::string_view, std::string_view>> const files{
        {"__init__.py", kFile0},
        {"__main__.py", kFile1},
        {"actions.py", kFile2},
        {"client.py", kFile3},
    };
    return files;
}

// Brings the package on disk in line with the texts carried here. It can be run again at any time:
// files that match are left alone, so a second run writes nothing. The first file that cannot be
// written ends the run with an error. Files written before it stay in place, so the folder can
// then hold a mix of new and old modules until a later run succeeds.
std::expected<std::filesystem::path, Error> install_python_package(std::filesystem::path const& home) {
    // The parent folder is kept in a variable of its own because it is the result: Python looks
    // for a package by folder name inside an import folder, so the caller needs the one above
    // "palvenor".
    auto const python = home / "python";
    auto const folder = python / "palvenor";
    std::error_code ec;
    // Missing parents are made too, the home included, and a folder that is already there is not
    // an error. The form with an error code reports trouble through ec instead of throwing.
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(fmt::format("could not create {}: {}", folder.string(), ec.message()));
    for (auto const& [name, text] : python_package_files()) {
        auto const target = folder / std::string(name);
        // The result has two layers: the outer one tells whether the read worked, the inner one
        // whether there is a file at all.
        auto existing = platform::read_file_or_missing(target);
        // Skipped only when the read worked, the file exists and its bytes equal the text. In the
        // other cases, a failed read included, the code goes on to write, so a file that was
        // edited by hand or cut short is put back. An unreadable file is not reported as such; if
        // it cannot be replaced either, the write below gives the error.
        if (existing && *existing && **existing == text) continue;
        // The temporary path is made here and handed to the write, because the failure branch
        // needs the same path twice: to remove what was left behind and to recognise it in the
        // error text.
        auto const temp = platform::unique_temp_path(target);
        auto written = platform::replace_file(target, temp, text);
        if (!written) {
            // Removing a file that does not exist is no error, so this also holds when the write
            // failed before the temporary file was made. What lands in ec is not looked at: the
            // failed write is the error worth reporting, and a failed removal must not hide it.
            std::filesystem::remove(temp, ec);
            std::string why = written.error().text;
            // The error text may already begin with "could not write" and one of the two paths.
            // That opening is cut so the final message names a path once: "could not write T: disk
            // full", with T the temporary path, is reduced to "disk full". The order matters if
            // both are present: the temporary path is tried first, then the target on what
            // remains.
            for (auto const* p : {&temp, &target}) {
                auto const prefix = fmt::format("could not write {}: ", p->string());
                // A text that starts in another way is kept whole, so no detail is lost when the
                // wording does not match.
                if (why.starts_with(prefix)) why = why.substr(prefix.size());
            }
            // The message names the target even if the temporary file was the one that failed,
            // since the target is the path that a person can find again.
            return fail(fmt::format("could not write {}: {}", target.string(), why));
        }
    }
    // The same folder is returned whether files were written or all of them matched, so the caller
    // need not tell the two apart.
    return python;
}

}  // namespace palvenor::helper
