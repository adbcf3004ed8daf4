// Module hooks for the unit tests. Each fake page imports the page's modules under its own
// "?page=N" address, carried on to everything they import, so every page starts from freshly
// evaluated modules, as a page load does. A page module also gains __setBinding(name, value),
// with which a test puts a stand-in in place of one of the module's functions or values: the
// module itself and every importer then see the stand-in.
const UI = new URL('../../../ui/', import.meta.url).href;

export async function resolve(specifier, context, nextResolve) {
  const resolved = await nextResolve(specifier, context);
  const parent = context.parentURL;
  if (parent && parent.startsWith(UI) && resolved.url.startsWith(UI) && !resolved.url.includes('?')) {
    const page = new URL(parent).searchParams.get('page');
    if (page) return { ...resolved, url: `${resolved.url}?page=${page}` };
  }
  return resolved;
}

export async function load(url, context, nextLoad) {
  if (!url.startsWith(UI) || !url.includes('?page=')) return nextLoad(url, context);
  const loaded = await nextLoad(url, { ...context, format: 'module' });
  let source = String(loaded.source);
  if (!url.includes('/vendor/')) {
    const names = [...source.matchAll(/^export (?:async function|function|let|var) ([A-Za-z_$][\w$]*)/gm)].map((m) => m[1]);
    source += `\nexport function __setBinding(name, value) {\n  switch (name) {\n${names.map((n) => `    case '${n}': ${n} = value; return true;`).join('\n')}\n  }\n  return false;\n}\n`;
  }
  return { format: 'module', source, shortCircuit: true };
}
