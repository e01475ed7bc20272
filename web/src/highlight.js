// Code colouring for notes: highlight.js with the languages notes most
// often hold. Blocks naming another language stay plain.
import hljs from 'highlight.js/lib/core';
import bash from 'highlight.js/lib/languages/bash';
import cpp from 'highlight.js/lib/languages/cpp';
import css from 'highlight.js/lib/languages/css';
import go from 'highlight.js/lib/languages/go';
import java from 'highlight.js/lib/languages/java';
import javascript from 'highlight.js/lib/languages/javascript';
import json from 'highlight.js/lib/languages/json';
import markdown from 'highlight.js/lib/languages/markdown';
import python from 'highlight.js/lib/languages/python';
import rust from 'highlight.js/lib/languages/rust';
import sql from 'highlight.js/lib/languages/sql';
import typescript from 'highlight.js/lib/languages/typescript';
import xml from 'highlight.js/lib/languages/xml';
import yaml from 'highlight.js/lib/languages/yaml';

const LANGUAGES = { bash, cpp, css, go, java, javascript, json, markdown, python, rust, sql, typescript, xml, yaml };
for (const [name, lang] of Object.entries(LANGUAGES)) hljs.registerLanguage(name, lang);
// The text comes from the sanitised DOM: highlight.js escapes it again.
hljs.configure({ ignoreUnescapedHTML: true });

export function highlightBlock(el) {
  if (el.dataset.highlighted) return;
  const named = /(?:^|\s)language-(\S+)/.exec(el.className)?.[1];
  if (named && !hljs.getLanguage(named)) {
    el.classList.add('hljs');
    el.dataset.highlighted = 'yes';
    return;
  }
  hljs.highlightElement(el);
}
