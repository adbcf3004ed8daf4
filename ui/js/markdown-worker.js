// Parses finished blocks of a streaming reply off the page's thread. It loads the same parser
// and the same settings as the page (markdown.js), so a block reads the same wherever it was
// parsed. It answers the parser's HTML only: the page sanitises everything before showing it.
// The parser's own script is not a module; loaded for its effect, it sets self.marked.
import '../vendor/marked.js';
import { markdownBlocksHtml } from './markdown.js';

self.onmessage = function (event) {
  var job = event.data || {};
  var html = null;
  try {
    html = markdownBlocksHtml(Array.isArray(job.sources) ? job.sources : []);
  } catch (e) {
    html = null;
  }
  self.postMessage({ id: job.id, html: html });
};
