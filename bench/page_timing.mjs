// Times a bridge call from inside the page. The page's clock ticks in whole milliseconds,
// so calls are timed in batches of sequential calls, each batch giving one per-call figure.
// Answers the per-call figures of every batch, sorted, after a warm-up batch.
export async function timePerCall(app, call, { batches, batchSize }) {
  const out = await app.run(`
    for (let i = 0; i < ${batchSize}; i++) await ${call};
    const perCall = [];
    for (let b = 0; b < ${batches}; b++) {
      const t0 = performance.now();
      for (let i = 0; i < ${batchSize}; i++) await ${call};
      perCall.push((performance.now() - t0) / ${batchSize});
    }
    return perCall.sort((a, b) => a - b);`);
  if (!out.value) throw new Error(`timing ${call} failed: ${out.rejected}`);
  return out.value;
}

export const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
