#!/usr/bin/env node
// Turns the command contract (src/commands/contract/*.json) into the code both
// sides compile: the dispatcher's table rows and the event name constants for
// the back end, the records, argument and result types, wrappers and event
// payload types for the page. Nothing generated is committed; CMake and the
// page's npm scripts run this before they compile.
//
//   node scripts/gen-contract.mjs --cpp <dir>   writes <dir>/command_table.inc, event_names.hpp, records.hpp,
//                                               arguments.hpp, args.cpp and args/<header>.hpp per subsystem
//   node scripts/gen-contract.mjs --cpp-headers  prints the names of the per-subsystem headers
//   node scripts/gen-contract.mjs --ts <file>   writes the page's module
//   node scripts/gen-contract.mjs --check       only validates the contract
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const CONTRACT_DIR = path.resolve(here, "../src/commands/contract");

const MODES = { inline: "Inline", sync: "Sync", async: "Async" };
const PRIMITIVES = { string: "string", path: "string", bool: "boolean", i64: "number", u64: "number", u32: "number", f64: "number", bytes: "number[]", json: "unknown", null: "null" };
// Names the dispatcher can tell apart in one branch per length.
const MIN_NAME = 8;
const MAX_NAME = 23;
const RESERVED = new Set(
  "break case catch class const continue debugger default delete do else enum export extends false finally for function if import in instanceof new null return super switch this throw true try typeof var void while with yield let static implements interface package private protected public await".split(" "),
);

class ContractError extends Error {}
const fail = (where, msg) => {
  throw new ContractError(`${where}: ${msg}`);
};

// ---- Type expressions ----

export function parseType(text, where) {
  let i = 0;
  const ws = () => {
    while (i < text.length && text[i] === " ") i++;
  };
  const peek = () => (ws(), text[i]);
  const expect = (c) => {
    if (peek() !== c) fail(where, `expected "${c}" at ${i} in "${text}"`);
    i++;
  };
  const ident = () => {
    ws();
    const m = /^[A-Za-z_][A-Za-z0-9_]*/.exec(text.slice(i));
    if (!m) fail(where, `expected a type at ${i} in "${text}"`);
    i += m[0].length;
    return m[0];
  };
  function atom() {
    const c = peek();
    if (c === "'") {
      const end = text.indexOf("'", i + 1);
      if (end < 0) fail(where, `unterminated literal in "${text}"`);
      const v = text.slice(i + 1, end);
      i = end + 1;
      return { k: "lit", v };
    }
    if (c === "[") {
      i++;
      const items = [union()];
      while (peek() === ",") {
        i++;
        items.push(union());
      }
      expect("]");
      return { k: "tuple", items };
    }
    const name = ident();
    if (peek() === "<") {
      i++;
      const inner = union();
      expect(">");
      if (name === "map") return { k: "map", of: inner };
      if (name === "partial") {
        if (inner.k !== "rec") fail(where, `partial<> takes a record name in "${text}"`);
        return { k: "partial", of: inner };
      }
      fail(where, `unknown type constructor ${name}<>`);
    }
    return name in PRIMITIVES ? { k: "prim", n: name } : { k: "rec", n: name };
  }
  function postfix() {
    let t = atom();
    for (;;) {
      if (text.startsWith("[]", (ws(), i))) {
        i += 2;
        t = { k: "list", of: t };
      } else if (peek() === "?") {
        i++;
        t = { k: "nullable", of: t };
      } else return t;
    }
  }
  function union() {
    const alts = [postfix()];
    while (peek() === "|") {
      i++;
      alts.push(postfix());
    }
    return alts.length === 1 ? alts[0] : { k: "union", alts };
  }
  const t = union();
  ws();
  if (i !== text.length) fail(where, `unexpected "${text.slice(i)}" in "${text}"`);
  return t;
}

function records(t, out = []) {
  if (t.k === "rec") out.push(t.n);
  for (const c of [t.of, ...(t.items ?? []), ...(t.alts ?? [])]) if (c) records(c, out);
  return out;
}

export function admitsNull(t) {
  if (t.k === "nullable") return true;
  if (t.k === "prim") return t.n === "json" || t.n === "null";
  if (t.k === "union") return t.alts.some(admitsNull);
  return false;
}

export function tsType(t) {
  switch (t.k) {
    case "prim":
      return PRIMITIVES[t.n];
    case "rec":
      return t.n;
    case "lit":
      return JSON.stringify(t.v);
    case "list": {
      const inner = tsType(t.of);
      return /[ |]/.test(inner) ? `(${inner})[]` : `${inner}[]`;
    }
    case "map":
      return `Record<string, ${tsType(t.of)}>`;
    case "partial":
      return `Partial<${t.of.n}>`;
    case "tuple":
      return `[${t.items.map(tsType).join(", ")}]`;
    case "nullable":
      return admitsNull(t.of) ? tsType(t.of) : `${tsType(t.of)} | null`;
    case "union":
      return t.alts.map(tsType).join(" | ");
  }
  throw new Error(`type kind ${t.k}`);
}

// "name?: type" -> {name, optional, type}
function parseField(text, where) {
  const m = /^\s*([A-Za-z_][A-Za-z0-9_]*)(\?)?\s*:\s*(.+)$/.exec(text);
  if (!m) fail(where, `"${text}" is not "name: type"`);
  return { name: m[1], optional: !!m[2], type: parseType(m[3], `${where} ${m[1]}`), text: m[3].trim() };
}

// ---- Traits: what a command writes and where its body runs ----
//
// writes: "none"; "data" (files under the data folder); "instance:<arg>" (the
//   files of the instance the argument names; <arg>.<field> for a record's
//   field). Every command that writes waits or is refused while the data
//   folder moves.
// runs: "job" for every asynchronous command; a quick one runs on the
//   "serial" executor, or is handed from it to the blocking pool
//   ("blocking": file or process work that needs no order after it starts),
//   or to a lane of its own, one body at a time in the order received:
//   "lane:<arg>" is the lane of the instance the argument names,
//   "lane:'<name>'" a fixed lane (one folder or file shared by its commands).

const IDENT = "[A-Za-z_][A-Za-z0-9_]*";

// <arg> or <arg>.<field>, naming an argument that carries an instance's id.
function parseArgPath(text, args, recs, where, what) {
  const m = new RegExp(`^(${IDENT})(?:\\.(${IDENT}))?$`).exec(text);
  if (!m) fail(where, `${what} "${text}" is not <argument> or <argument>.<field>`);
  const arg = args.find((a) => a.name === m[1]);
  if (!arg) fail(where, `${what} names ${m[1]}, which is no argument`);
  if (arg.optional || arg.type.k === "nullable") fail(where, `${what} names ${m[1]}, which may be left out`);
  if (!m[2]) {
    if (!(arg.type.k === "prim" && (arg.type.n === "string" || arg.type.n === "path")))
      fail(where, `${what} names ${m[1]}, which is not a string`);
    return { arg: m[1], field: null, member: cppMember(m[1]) };
  }
  const recName = arg.type.k === "rec" ? arg.type.n : arg.type.k === "partial" ? arg.type.of.n : null;
  const rec = recs.find((r) => r.name === recName);
  if (!rec) fail(where, `${what} names ${m[1]}.${m[2]}, but ${m[1]} is not a record`);
  const field = rec.fields.find((f) => f.name === m[2]);
  if (!field || !(field.type.k === "prim" && field.type.n === "string")) fail(where, `${what}: ${recName} has no string field ${m[2]}`);
  return { arg: m[1], field: m[2], member: cppMember(m[1]) };
}

function parseWrites(text, args, recs, where) {
  if (text === "none" || text === "data") return { kind: text };
  if (typeof text === "string" && text.startsWith("instance:"))
    return { kind: "instance", ...parseArgPath(text.slice("instance:".length), args, recs, where, "writes") };
  fail(where, `writes "${text}" is not none, data or instance:<argument>`);
}

function parseRuns(text, mode, args, recs, where) {
  if (mode === "async") {
    if (text !== "job") fail(where, `runs "${text}": an asynchronous command runs as a "job"`);
    return { kind: "job" };
  }
  if (text === "serial" || text === "blocking") return { kind: text };
  if (typeof text === "string" && text.startsWith("lane:")) {
    const rest = text.slice("lane:".length);
    const fixed = /^'([a-z][a-z0-9-]*)'$/.exec(rest);
    if (fixed) return { kind: "lane", fixed: fixed[1] };
    return { kind: "lane", ...parseArgPath(rest, args, recs, where, "runs") };
  }
  fail(where, `runs "${text}" is not serial, blocking, lane:<argument> or lane:'<name>'`);
}

// ---- Loading and checking ----

export function loadContract(dir = CONTRACT_DIR) {
  const read = (f) => JSON.parse(fs.readFileSync(path.join(dir, f), "utf8"));
  const cmds = read("commands.json");
  const types = read("types.json");
  const evs = read("events.json");

  const recordNames = new Set(Object.keys(types.records));
  const checkRefs = (t, where) => {
    for (const n of records(t)) if (!recordNames.has(n)) fail(where, `unknown type ${n}`);
  };

  const recs = Object.entries(types.records).map(([name, r]) => {
    if (!/^[A-Z][A-Za-z0-9]*$/.test(name)) fail(`record ${name}`, "record names are PascalCase");
    const fields = r.fields.map((f) => parseField(f, `record ${name}`));
    const seen = new Set();
    for (const f of fields) {
      if (seen.has(f.name)) fail(`record ${name}`, `field ${f.name} twice`);
      seen.add(f.name);
      checkRefs(f.type, `record ${name}.${f.name}`);
    }
    return { name, open: !!r.open, fields };
  });

  const commands = [];
  const names = new Set();
  const wrappers = new Set();
  const headers = new Set();
  const subsystems = [];
  for (const s of cmds.subsystems) {
    if (!Number.isInteger(s.id) || s.id < 1) fail(`subsystem ${s.id}`, "id is a positive integer");
    if (!/^[a-z][a-z0-9_]*$/.test(s.header ?? "")) fail(`subsystem ${s.id}`, `header "${s.header}" is not a snake_case file name`);
    if (headers.has(s.header)) fail(`subsystem ${s.id}`, `header ${s.header} used twice`);
    headers.add(s.header);
    subsystems.push({ id: s.id, title: s.title, header: s.header });
    for (const c of s.commands) {
      const where = `command ${c.name}`;
      if (!/^[a-z][a-z0-9_]*$/.test(c.name)) fail(where, "names are snake_case");
      if (c.name.length < MIN_NAME || c.name.length > MAX_NAME) fail(where, `name length ${c.name.length} is outside ${MIN_NAME}..${MAX_NAME}`);
      if (names.has(c.name)) fail(where, "listed twice");
      names.add(c.name);
      if (!(c.mode in MODES)) fail(where, `mode "${c.mode}" is not one of ${Object.keys(MODES).join(", ")}`);
      if (typeof c.built !== "boolean") fail(where, "built is true or false");
      const args = c.args.map((a) => parseField(a, where));
      const keys = new Set();
      for (const a of args) {
        if (keys.has(a.name)) fail(where, `argument ${a.name} twice`);
        keys.add(a.name);
        if (RESERVED.has(a.name)) fail(where, `argument ${a.name} is a reserved word of the page's language`);
        checkRefs(a.type, `${where} ${a.name}`);
        if (a.type.k === "prim" && a.type.n === "null") fail(where, `argument ${a.name} can only be null`);
      }
      // A positional wrapper can leave out only trailing parameters.
      const firstOptional = args.findIndex((a) => a.optional);
      if (firstOptional >= 0 && args.slice(firstOptional).some((a) => !a.optional))
        fail(where, "an optional argument comes before a required one");
      const result = parseType(c.result, `${where} result`);
      checkRefs(result, `${where} result`);
      const m = /^(api|clips|media|social)\.([a-z][A-Za-z0-9]*)$/.exec(c.wrapper ?? "");
      if (!m) fail(where, `wrapper "${c.wrapper}" is not <api|clips|media|social>.<name>`);
      if (wrappers.has(c.wrapper)) fail(where, `wrapper ${c.wrapper} used twice`);
      wrappers.add(c.wrapper);
      let spread = null;
      if (c.spread) {
        const rec = recs.find((r) => r.name === c.spread);
        if (!rec) fail(where, `spread record ${c.spread} is unknown`);
        // The record is what the caller passes; the arguments are what is sent.
        const fieldNames = rec.fields.map((f) => f.name).join(",");
        if (fieldNames !== args.map((a) => a.name).join(",")) fail(where, `arguments differ from the fields of ${c.spread}`);
        spread = c.spread;
      }
      const writes = parseWrites(c.writes, args, recs, where);
      const runs = parseRuns(c.runs, c.mode, args, recs, where);
      commands.push({ name: c.name, subsystem: s.id, header: s.header, mode: c.mode, built: c.built, args, result, resultText: c.result, group: m[1], method: m[2], quiet: !!c.quiet, spread, writes, runs });
    }
  }
  if (commands.length !== 161) fail("commands.json", `${commands.length} commands, the page has 161`);

  const events = [];
  const eventNames = new Set();
  for (const e of evs.events) {
    const where = `event ${e.name}`;
    if (!/^[a-z][a-z0-9]*(-[a-z0-9]+)*$/.test(e.name)) fail(where, "event names are lower-case words joined by -");
    if (eventNames.has(e.name)) fail(where, "listed twice");
    eventNames.add(e.name);
    const payload = parseType(e.payload, where);
    checkRefs(payload, where);
    events.push({ name: e.name, payload });
  }
  return { records: recs, commands, events, subsystems };
}

// ---- The back end ----

const cppConst = (event) => "k" + event.split("-").map((w) => w[0].toUpperCase() + w.slice(1)).join("");

export function cppOutputs(c) {
  const head = "// Generated from src/commands/contract by scripts/gen-contract.mjs; edit the contract, not this file.\n";
  const keys = (x) => x.args.map((a) => a.name + (a.optional ? "?" : "")).join(",");
  const WRITES = { none: "None", data: "Data", instance: "Instance" };
  const RUNS = { serial: "Serial", blocking: "Blocking", lane: "Lane", job: "Job" };
  const argPath = (t) => (t.arg ? (t.field ? `${t.arg}.${t.field}` : t.arg) : "");
  const rows = c.commands.map(
    (x) =>
      `    {${JSON.stringify(x.name)}, ${x.subsystem}, Mode::${MODES[x.mode]}, ${x.built}, ${JSON.stringify(keys(x))}, ` +
      `Writes::${WRITES[x.writes.kind]}, ${JSON.stringify(argPath(x.writes))}, Runs::${RUNS[x.runs.kind]}, ${JSON.stringify(x.runs.fixed ?? "")}},`,
  );
  const table = `${head}// Rows of the dispatcher's table: {name, subsystem, mode, built, argument keys,\n// writes, the argument naming the instance written, runs, fixed lane}.\n${rows.join("\n")}\n`;
  const consts = c.events.map((e) => `inline constexpr std::string_view ${cppConst(e.name)} = ${JSON.stringify(e.name)};`);
  const events =
    `${head}#pragma once\n#include <array>\n#include <string_view>\n\nnamespace zarvo::event {\n\n` +
    `${consts.join("\n")}\n\n` +
    `inline constexpr std::array<std::string_view, ${c.events.length}> kAll = {\n` +
    c.events.map((e) => `    ${cppConst(e.name)},`).join("\n") +
    `\n};\n\n}  // namespace zarvo::event\n`;
  const recs = c.records.map(
    (r) => `    {${JSON.stringify(r.name)}, ${JSON.stringify(r.fields.map((f) => f.name + (f.optional ? "?" : "")).join(","))}, ${r.open}},`,
  );
  const records =
    `${head}#pragma once\n#include <string_view>\n\nnamespace zarvo::contract {\n\n` +
    `// A record's keys, comma-separated, in the contract's order; a key that may be\n// absent ends in '?'. An open record may carry further keys.\n` +
    `struct RecordInfo {\n  std::string_view name;\n  std::string_view fields;\n  bool open;\n};\n\n` +
    `inline constexpr RecordInfo kRecords[] = {\n${recs.join("\n")}\n};\n\n}  // namespace zarvo::contract\n`;
  return { "command_table.inc": table, "event_names.hpp": events, "records.hpp": records, "lanes.cpp": cppLanes(c, head), ...cppArgOutputs(c, head) };
}

// The lane keys of the commands that run in the lane of the instance an
// argument names: read from the arguments as the body decodes them, so a call
// its body refuses queues behind no instance's work (an empty key).
function cppLanes(c, head) {
  const keyed = c.commands.filter((x) => x.runs.kind === "lane" && x.runs.arg);
  const fns = keyed.map((x) => {
    const t = pascal(x.name);
    const value = x.runs.field
      ? `  const Json& record = a.${x.runs.member};\n  if (!record.is_object()) return std::string();\n` +
        `  const auto id = record.find(${JSON.stringify(x.runs.field)});\n` +
        `  if (id == record.end() || !id->is_string()) return std::string();\n  return instance_lane(id->get_ref<const std::string&>());`
      : `  return instance_lane(a.${x.runs.member});`;
    return `std::string lane_${x.name}(const Json& args) {\n  args::${t} a{};\n  if (args::${t}::read(args, a)) return std::string();\n${value}\n}`;
  });
  const headers = [...new Set(keyed.map((x) => x.header))];
  return (
    `${head}#include <nlohmann/json.hpp>\n\n#include "commands/dispatcher.hpp"\n` +
    headers.map((h) => `#include "contract/args/${h}.hpp"\n`).join("") +
    `\nnamespace zarvo::contract {\n\nnamespace {\n\n${fns.join("\n\n")}\n\n}  // namespace\n\n` +
    `LaneKeyFn lane_key_of(std::string_view command) {\n` +
    keyed.map((x) => `  if (command == ${JSON.stringify(x.name)}) return &lane_${x.name};\n`).join("") +
    `  return nullptr;\n}\n\n}  // namespace zarvo::contract\n`
  );
}

// ---- Argument structs ----
//
// One struct per command that takes arguments, in the header of its subsystem,
// and its reader in one source file: a handler decodes its call into the struct
// and never reads a key by hand, so the keys it reads are the contract's.

const CPP_KEYWORDS = new Set(
  "alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t char32_t class compl concept const consteval constexpr constinit const_cast continue co_await co_return co_yield decltype default delete do double dynamic_cast else enum explicit export extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected public register reinterpret_cast requires return short signed sizeof static static_assert static_cast struct switch template this thread_local throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq".split(" "),
);
const pascal = (name) => name.split("_").map((w) => w[0].toUpperCase() + w.slice(1)).join("");
export const cppMember = (key) => (CPP_KEYWORDS.has(key) ? `${key}_` : key);

const CPP_PRIM = { string: "std::string", path: "std::string", bool: "bool", i64: "int64_t", u64: "uint64_t", u32: "uint32_t", f64: "double", bytes: "std::vector<uint8_t>", json: "Json" };
const isJson = (t) => t.k === "prim" && t.n === "json";
const isText = (t) => t.k === "lit" || (t.k === "prim" && (t.n === "string" || t.n === "path")) || (t.k === "union" && t.alts.every((a) => a.k === "lit"));

// The C++ type a present, non-null value decodes into. Records, maps, tuples
// and mixed unions stay JSON values: the module that owns the record reads
// its fields, with its own texts. Literal unions read as text; the body judges
// the value, as it did before there was a contract.
function cppValue(t) {
  if (isText(t)) return "std::string";
  if (t.k === "prim") return CPP_PRIM[t.n];
  if (t.k === "list" && (isJson(t.of) || isText(t.of) || (t.of.k === "prim" && t.of.n !== "null"))) return `std::vector<${cppValue(t.of)}>`;
  return "Json";
}

// How the contract test tells a good value from a bad one.
function argKind(t) {
  const base = t.k === "nullable" ? t.of : t;
  if (base.k === "prim" && base.n === "path") return "path";
  if (isText(base)) return "text";
  if (base.k === "prim") return { bool: "bool", i64: "integer", u64: "integer", u32: "integer", f64: "number", bytes: "bytes", json: "json" }[base.n];
  const v = cppValue(base);
  if (v.startsWith("std::vector")) return "list";
  return base.k === "rec" || base.k === "partial" ? "record" : "json";
}

function cppField(a) {
  const nullable = a.type.k === "nullable";
  const base = nullable ? a.type.of : a.type;
  const value = cppValue(base);
  const absentIsNull = a.optional || nullable;
  const type = value === "Json" ? "Json" : absentIsNull ? `std::optional<${value}>` : value;
  const init = /^(bool|u?int\d+_t|double)$/.test(type) ? "{}" : "";
  const isPath = (t) => t.k === "prim" && t.n === "path";
  return {
    decl: `  ${type} ${cppMember(a.name)}${init};`,
    read: `  r.${a.optional ? "may" : "need"}(${JSON.stringify(a.name)}, out.${cppMember(a.name)});`,
    path: isPath(base) || (base.k === "list" && isPath(base.of)) ? `  r.path(${JSON.stringify(a.name)}, out.${cppMember(a.name)});` : null,
    json: value === "Json" || value.includes("<Json>"),
  };
}

function cppArgOutputs(c, head) {
  const out = {};
  const withArgs = c.commands.filter((x) => x.args.length > 0);
  for (const s of c.subsystems) {
    const cmds = withArgs.filter((x) => x.subsystem === s.id);
    const fields = cmds.map((x) => x.args.map(cppField));
    const needsJson = fields.some((f) => f.some((x) => x.json));
    const structs = cmds.map((x, i) => {
      const sig = x.args.map((a) => `${a.name}${a.optional ? "?" : ""}: ${a.text}`).join(", ");
      return (
        `// ${x.name} {${sig}}\nstruct ${pascal(x.name)} {\n  static constexpr std::string_view kCommand = ${JSON.stringify(x.name)};\n` +
        `${fields[i].map((f) => f.decl).join("\n")}\n` +
        `  static std::optional<std::string> read(const Json& args, ${pascal(x.name)}& out);\n};`
      );
    });
    out[`args/${s.header}.hpp`] =
      `${head}// The arguments of the commands of subsystem ${s.id}, ${s.title}: one struct\n` +
      `// per command, whose read decodes a call's arguments in the contract's order\n` +
      `// and gives the argument error the call is answered with (nothing when they\n// all decode).\n#pragma once\n` +
      `#include <cstdint>\n#include <optional>\n#include <string>\n#include <string_view>\n#include <vector>\n\n` +
      (needsJson ? "#include <nlohmann/json.hpp>\n\n" : "") +
      `#include "core/json.hpp"\n\nnamespace zarvo::args {\n\n${structs.join("\n\n")}${structs.length ? "\n\n" : ""}}  // namespace zarvo::args\n`;
  }
  const readers = withArgs.map((x) => {
    const fields = x.args.map(cppField);
    const lines = fields.flatMap((f) => (f.path ? [f.read, f.path] : [f.read]));
    return (
      `std::optional<std::string> ${pascal(x.name)}::read(const Json& args, ${pascal(x.name)}& out) {\n` +
      `  ArgReader r(args, kCommand);\n${lines.join("\n")}\n  return r.error();\n}`
    );
  });
  out["args.cpp"] =
    `${head}#include "commands/invocation.hpp"\n` +
    c.subsystems.map((s) => `#include "contract/args/${s.header}.hpp"\n`).join("") +
    `\nnamespace zarvo::args {\n\n${readers.join("\n\n")}\n\n}  // namespace zarvo::args\n`;
  const rows = withArgs.flatMap((x) =>
    x.args.map(
      (a) =>
        `    {${JSON.stringify(x.name)}, ${JSON.stringify(a.name)}, ${JSON.stringify(argKind(a.type))}, ${a.optional}, ${a.optional || admitsNull(a.type)}},`,
    ),
  );
  out["arguments.hpp"] =
    `${head}#pragma once\n#include <string_view>\n\nnamespace zarvo::contract {\n\n` +
    `// Every argument of every command, in the contract's order, as the back end\n// decodes it.\n` +
    `struct ArgumentInfo {\n  std::string_view command;\n  std::string_view key;\n` +
    `  // text, path, bool, integer, number, bytes, list, json (any value) or record\n  // (any value here; the record's module reads it).\n  std::string_view kind;\n` +
    `  // The key may be left out; a missing key reads as null.\n  bool may_be_left_out;\n  bool admits_null;\n};\n\n` +
    `inline constexpr ArgumentInfo kArguments[] = {\n${rows.join("\n")}\n};\n\n}  // namespace zarvo::contract\n`;
  return out;
}

// ---- The page ----

function tsRecord(r) {
  const lines = r.fields.map((f) => `  ${f.name}${f.optional ? "?" : ""}: ${tsType(f.type)};`);
  if (r.open) lines.push("  [k: string]: unknown;");
  return `export interface ${r.name} {\n${lines.join("\n")}\n}`;
}

function tsArgsType(x) {
  if (x.args.length === 0) return "Record<string, never>";
  return `{ ${x.args.map((a) => `${a.name}: ${tsType(a.type.k === "nullable" || !a.optional ? a.type : { k: "nullable", of: a.type })};`).join(" ")} }`;
}

function tsWrapper(x) {
  const sendsNull = (a) => a.optional || admitsNull(a.type);
  let params;
  let body;
  if (x.spread) {
    params = `q: ${x.spread}`;
    body = `{ ${x.args.map((a) => `${a.name}: ${sendsNull(a) ? `opt(q.${a.name})` : `q.${a.name}`}`).join(", ")} }`;
  } else {
    params = x.args
      .map((a) => {
        const t = tsType(a.type);
        return a.optional ? `${a.name}?: ${admitsNull(a.type) ? t : `${t} | null`}` : `${a.name}: ${t}`;
      })
      .join(", ");
    body = x.args.length === 0 ? "{}" : `{ ${x.args.map((a) => (sendsNull(a) ? `${a.name}: opt(${a.name})` : a.name)).join(", ")} }`;
  }
  const callText = `call(${JSON.stringify(x.name)}, ${body})`;
  return x.quiet ? `(${params}) => ${callText}.catch(() => null)` : `(${params}) => ${callText}`;
}

export function tsOutput(c) {
  const out = [];
  out.push("// Generated from src/commands/contract by scripts/gen-contract.mjs; edit the contract, not this file.");
  out.push("/* eslint-disable */");
  out.push('import { invoke } from "../core";', "");
  out.push("// ---- Records ----", "");
  for (const r of c.records) out.push(tsRecord(r), "");
  out.push("// ---- Commands ----", "");
  out.push(`export type CommandName =\n${c.commands.map((x) => `  | ${JSON.stringify(x.name)}`).join("\n")};`, "");
  out.push("/** The arguments object each command takes (absent optional values travel as null). */");
  out.push(`export interface CommandArgs {\n${c.commands.map((x) => `  ${x.name}: ${tsArgsType(x)};`).join("\n")}\n}`, "");
  out.push("/** The value each command answers with. */");
  out.push(`export interface CommandResults {\n${c.commands.map((x) => `  ${x.name}: ${tsType(x.result)};`).join("\n")}\n}`, "");
  out.push('export type CommandMode = "inline" | "sync" | "async";');
  out.push("export interface CommandArg {\n  name: string;\n  type: string;\n  /** The wrapper's caller may leave it out. */\n  optional: boolean;\n  /** null is a valid value (sent for an absent optional one). */\n  nullable: boolean;\n}");
  out.push(
    "export interface CommandRow {\n  name: CommandName;\n  subsystem: number;\n  mode: CommandMode;\n  built: boolean;\n  args: readonly CommandArg[];\n  result: string;\n  /** group.method of the page's wrapper. */\n  wrapper: string;\n  /** The wrapper takes one record whose fields are the arguments. */\n  spread: string | null;\n}",
  );
  const rows = c.commands.map((x) => {
    const args = x.args.map((a) => ({ name: a.name, type: a.text, optional: a.optional, nullable: a.optional || admitsNull(a.type) }));
    return `  ${JSON.stringify({ name: x.name, subsystem: x.subsystem, mode: x.mode, built: x.built, args, result: x.resultText, wrapper: `${x.group}.${x.method}`, spread: x.spread })},`;
  });
  out.push(`export const COMMANDS: readonly CommandRow[] = [\n${rows.join("\n")}\n];`, "");
  out.push("/** Runs one command with arguments and result typed by the contract. */");
  out.push(
    "export function call<K extends CommandName>(name: K, args: CommandArgs[K]): Promise<CommandResults[K]> {\n  return invoke<CommandResults[K]>(name, args as Record<string, unknown>);\n}",
    "",
  );
  out.push("const opt = <T>(v: T | undefined | null): T | null => (v === undefined ? null : v);", "");
  out.push("/** One wrapper per command, positional parameters in the contract's order. */");
  out.push("export const wrappers = {");
  for (const g of ["api", "clips", "media", "social"]) {
    out.push(`  ${g}: {`);
    for (const x of c.commands.filter((x) => x.group === g)) out.push(`    ${x.method}: ${tsWrapper(x)},`);
    out.push("  },");
  }
  out.push("};", "");
  out.push("// ---- Events ----", "");
  out.push(`export type EventName =\n${c.events.map((e) => `  | ${JSON.stringify(e.name)}`).join("\n")};`, "");
  out.push(`export interface EventPayloads {\n${c.events.map((e) => `  ${JSON.stringify(e.name)}: ${tsType(e.payload)};`).join("\n")}\n}`, "");
  out.push(`export const EVENTS: readonly EventName[] = [${c.events.map((e) => JSON.stringify(e.name)).join(", ")}];`, "");
  return out.join("\n");
}

// ---- Writing ----

// Through a temporary file, so that a build running at the same time never
// reads half a file.
function writeFile(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const tmp = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, file);
}

function writeIfChanged(file, text) {
  if (fs.existsSync(file) && fs.readFileSync(file, "utf8") === text) return;
  writeFile(file, text);
}

function main(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--check") opts.check = true;
    else if (a === "--cpp-headers") opts.headers = true;
    else if (a === "--cpp" || a === "--ts") opts[a.slice(2)] = argv[++i];
    else throw new ContractError(`unknown option ${a}`);
  }
  if (!opts.check && !opts.cpp && !opts.ts && !opts.headers)
    throw new ContractError("nothing to do: give --cpp <dir>, --ts <file>, --cpp-headers or --check");
  const c = loadContract();
  if (opts.headers) {
    // For the build's list of what --cpp writes; one name a line.
    process.stdout.write(Object.keys(cppOutputs(c)).join("\n") + "\n");
  }
  if (opts.cpp) {
    // Only what changed is rewritten, so an edit of one subsystem's commands
    // recompiles only the handlers that include its header; the stamp tells
    // the build that the outputs are current.
    for (const [name, text] of Object.entries(cppOutputs(c))) writeIfChanged(path.join(opts.cpp, name), text);
    writeFile(path.join(opts.cpp, "contract.stamp"), "");
  }
  if (opts.ts) writeIfChanged(path.resolve(opts.ts), tsOutput(c));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    main(process.argv.slice(2));
  } catch (err) {
    if (!(err instanceof ContractError) && !(err instanceof SyntaxError)) throw err;
    console.error(`command contract: ${err.message}`);
    process.exit(1);
  }
}
