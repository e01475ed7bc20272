// Markdown to safe HTML: marked renders, DOMPurify removes anything that
// could run script (script and style elements, event-handler attributes,
// javascript: and other unsafe URLs). Pictures from other sites are held
// back until the reader asks for them: loading one tells that site who
// reads the note and when. Loaded on demand by the note pages.
import { Marked } from 'marked';
import DOMPurify from 'dompurify';
import './styles/markdown.css';

const marked = new Marked({ gfm: true, breaks: false, async: false });

const purify = DOMPurify(window);

function isRemote(url) {
  try {
    const u = new URL(url, window.location.href);
    return (u.protocol === 'http:' || u.protocol === 'https:') && u.origin !== window.location.origin;
  } catch {
    return false;
  }
}

// State of the one sanitize call running (sanitizing is synchronous).
const pass = { allowRemote: false, blocked: 0 };
const MEDIA = new Set(['IMG', 'VIDEO', 'AUDIO', 'SOURCE', 'TRACK', 'PICTURE']);

purify.addHook('afterSanitizeAttributes', (node) => {
  // Links that leave the app open in a new tab without access to this page.
  if (node.tagName === 'A' && node.hasAttribute('href')) {
    const href = node.getAttribute('href') || '';
    if (/^[a-z][a-z0-9+.-]*:/i.test(href) && !href.startsWith(window.location.origin)) {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
  }
  if (MEDIA.has(node.tagName) && !pass.allowRemote) {
    let held = false;
    for (const attr of ['src', 'poster']) {
      const url = node.getAttribute(attr);
      if (url && isRemote(url)) {
        node.setAttribute(`data-remote-${attr}`, url);
        node.removeAttribute(attr);
        held = true;
      }
    }
    const srcset = node.getAttribute('srcset');
    if (srcset && srcset.split(',').some((part) => isRemote(part.trim().split(/\s+/)[0]))) {
      node.removeAttribute('srcset');
      held = true;
    }
    if (held) {
      pass.blocked++;
      node.classList.add('remote-held');
      if (node.tagName === 'IMG') node.setAttribute('title', node.getAttribute('data-remote-src') || '');
    }
  }
  // Task lists: marked renders the boxes as disabled inputs. Nothing else
  // of a form survives the sanitiser, so any other input is made inert.
  if (node.tagName === 'INPUT') {
    node.removeAttribute('src');
    node.setAttribute('disabled', '');
    if (node.getAttribute('type') === 'checkbox' && node.parentElement?.tagName === 'LI') {
      node.parentElement.classList.add('task-item');
    }
  }
});

const PURIFY_OPTIONS = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: ['style', 'form', 'button', 'textarea', 'select', 'option', 'iframe', 'object', 'embed'],
  FORBID_ATTR: ['style'],
};

// { html, blockedImages, hasCode } of a note's text. remoteImages: let
// pictures from other sites load.
export function renderNote(text, { remoteImages = false } = {}) {
  pass.allowRemote = remoteImages;
  pass.blocked = 0;
  const html = purify.sanitize(marked.parse(String(text ?? '')), PURIFY_OPTIONS);
  return { html, blockedImages: pass.blocked, hasCode: html.includes('<pre') };
}

export function renderMarkdown(text) {
  return renderNote(text).html;
}

// Colours the code blocks under root. The highlighter is a script of its
// own, fetched the first time a note has code.
export async function highlightIn(root) {
  const blocks = root ? root.querySelectorAll('pre > code') : [];
  if (!blocks.length) return;
  const { highlightBlock } = await import('./highlight.js');
  for (const el of blocks) if (el.isConnected) highlightBlock(el);
}
