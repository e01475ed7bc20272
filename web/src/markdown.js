// Markdown to safe HTML: marked renders, DOMPurify removes anything that
// could run script (script and style elements, event-handler attributes,
// javascript: and other unsafe URLs). Loaded on demand by the note pages.
import { Marked } from 'marked';
import DOMPurify from 'dompurify';
import './styles/markdown.css';

const marked = new Marked({ gfm: true, breaks: false, async: false });

const purify = DOMPurify(window);
// Links that leave the app open in a new tab without access to this page.
purify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A' && node.hasAttribute('href')) {
    const href = node.getAttribute('href') || '';
    if (/^[a-z][a-z0-9+.-]*:/i.test(href) && !href.startsWith(window.location.origin)) {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
  }
});

const PURIFY_OPTIONS = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: ['style', 'form', 'button', 'textarea', 'select', 'option', 'iframe', 'object', 'embed'],
  FORBID_ATTR: ['style'],
};

export function renderMarkdown(text) {
  const html = marked.parse(String(text ?? ''));
  return purify.sanitize(html, PURIFY_OPTIONS);
}
