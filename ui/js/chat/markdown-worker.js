// Parses finished blocks of a streaming reply off the page's thread. It loads the same parser
// and the same settings as the page (markdown.js), so a block reads the same wherever it was
// parsed. It answers trees of plain data only; the page checks every tag and attribute in
// them again as it builds the elements.
// The parser's own script is not a module; loaded for its effect, it sets self.marked.
import '../../vendor/marked.js';
import { markdownSourcesTrees } from './markdown.js';

self.onmessage = function (event) {
  var job = event.data || {};
  var trees = null;
  try {
    trees = markdownSourcesTrees(Array.isArray(job.sources) ? job.sources : []);
  } catch (e) {
    trees = null;
  }
  self.postMessage({ id: job.id, trees: trees });
};
