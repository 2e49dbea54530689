// Prints what the independent reader mdb-reader sees in an Access database, as JSON:
//   node mdb-dump.mjs <file.mdb>          -> ["Table", ...]   (user tables)
//   node mdb-dump.mjs <file.mdb> <table>  -> [{"Column": value, ...}, ...]
//   node mdb-dump.mjs --csv <file.mdb> <table>  -> CSV with a header line
// Exit code 1 with a message on stderr when the file or table cannot be read.
import { readFileSync } from "node:fs";
import MDBReader from "mdb-reader";

const args = process.argv.slice(2);
const csv = args[0] === "--csv";
if (csv) args.shift();
if (args.length < 1 || args.length > 2 || (csv && args.length !== 2)) {
  process.stderr.write("usage: node mdb-dump.mjs [--csv] <file.mdb> [table]\n");
  process.exit(2);
}

function csvField(value) {
  if (value === null || value === undefined) return "";
  if (typeof value === "string") return `"${value.replaceAll('"', '""')}"`;
  if (value instanceof Date) return value.toISOString();
  return String(value);
}

try {
  const reader = new MDBReader(readFileSync(args[0]));
  if (args.length === 1) {
    process.stdout.write(JSON.stringify(reader.getTableNames()) + "\n");
  } else {
    const table = reader.getTable(args[1]);
    const rows = table.getData();
    if (csv) {
      const names = table.getColumnNames();
      const lines = [names.join(",")];
      for (const row of rows) lines.push(names.map((n) => csvField(row[n])).join(","));
      process.stdout.write(lines.join("\n") + "\n");
    } else {
      process.stdout.write(JSON.stringify(rows) + "\n");
    }
  }
} catch (e) {
  process.stderr.write(`mdb-dump: ${e.message}\n`);
  process.exit(1);
}
