// The figures the page benchmarks print: median and worst of a run's times.
/** @param {number[]} times milliseconds */
export function stats(times) {
  const sorted = [...times].sort((a, b) => a - b);
  const round = (ms) => Number(ms.toFixed(2));
  return { medianMs: round(sorted[Math.floor(sorted.length / 2)]), worstMs: round(sorted[sorted.length - 1]) };
}

/**
 * A whole-number option of the command line (`--name 30`), or the fallback.
 * @param {string} name
 * @param {number} fallback
 */
export function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return (at >= 0 && Number(process.argv[at + 1])) || fallback;
}
