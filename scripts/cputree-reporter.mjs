// A reporter for node's test runner that notes when each test starts and ends
// (wall clock, one JSON line each), for scripts/cputree.py --tests to give each
// test the CPU time spent meanwhile.
export default async function* cputreeReporter(source) {
  for await (const e of source) {
    if (e.type === "test:dequeue" || e.type === "test:complete")
      yield `${JSON.stringify({ t: Date.now(), type: e.type, name: e.data.name, nesting: e.data.nesting, file: e.data.file })}\n`;
  }
}
