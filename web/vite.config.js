import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants as zlib, gzipSync } from 'node:zlib';
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The build lands beside the server code that embeds it.
const outDir = fileURLToPath(new URL('../internal/web/dist', import.meta.url));

// marked + DOMPurify with our Markdown module and its styles, fetched only
// when a note is shown or edited.
const MARKDOWN = /node_modules[\\/](marked|dompurify)[\\/]|src[\\/](markdown\.js|styles[\\/]markdown\.css)$/;
// highlight.js and its languages, fetched only when a shown note has code.
const HIGHLIGHT = /node_modules[\\/]highlight\.js[\\/]|src[\\/]highlight\.js$/;
// The entry: the framework, the session and the API client, the dialog
// every page may open, the form pieces of the sign-in page (a visitor's
// first page) and the small modules of the notes list (a signed-in
// user's). Pages, the icon helper and whatever only some pages use are
// chunks the bundler forms by the pages that import them, so a first load
// fetches no other page's components.
const ENTRY = new RegExp(
  [
    String.raw`node_modules[\\/](@vue|vue|vue-router)[\\/]`,
    String.raw`src[\\/](main\.js|App\.vue)(\?|$)`,
    String.raw`src[\\/]core[\\/](api|auth|session|errors|theme|format|router|confirm|notes|drafts)\.js(\?|$)`,
    String.raw`src[\\/]components[\\/](UiDialog|ConfirmHost|ErrorAlert|FormField|AuthLayout)\.vue(\?|$)`,
    String.raw`src[\\/]composables[\\/](useFormSubmit|useLatestLoad)\.js(\?|$)`,
    // Helpers of the bundler and the Vue plugin.
    String.raw`^\0`,
  ].join('|'),
);

// Text files of the build get brotli and gzip forms beside them (X.br,
// X.gz), which the server sends to browsers that accept them. A form that
// saves nothing is left out. Built once here, so serving costs no CPU.
const COMPRESSIBLE = /\.(html|js|mjs|css|svg|json|txt|xml|webmanifest)$/;

function walk(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? walk(join(dir, e.name)) : [join(dir, e.name)]);
}

function precompress() {
  return {
    name: 'orventa-precompress',
    apply: 'build',
    closeBundle() {
      for (const file of walk(outDir)) {
        if (!COMPRESSIBLE.test(file)) continue;
        const data = readFileSync(file);
        const forms = {
          br: brotliCompressSync(data, {
            params: {
              [zlib.BROTLI_PARAM_QUALITY]: zlib.BROTLI_MAX_QUALITY,
              [zlib.BROTLI_PARAM_SIZE_HINT]: data.length,
            },
          }),
          gz: gzipSync(data, { level: 9 }),
        };
        for (const [ext, packed] of Object.entries(forms)) {
          if (packed.length < data.length) writeFileSync(`${file}.${ext}`, packed);
        }
      }
    },
  };
}

// The dark colours are written once in base.css, for the user's explicit
// choice (:root[data-theme='dark']). CSS cannot say "this media query or
// that attribute" in one rule, so the build puts a copy before it that
// follows the system's setting unless the user picked light.
const EXPLICIT_DARK = ":root[data-theme='dark']";
function systemDark() {
  return {
    postcssPlugin: 'orventa-system-dark',
    Once(root, { AtRule }) {
      root.each((node) => {
        if (node.type !== 'rule' || node.selector !== EXPLICIT_DARK) return;
        const media = new AtRule({ name: 'media', params: '(prefers-color-scheme: dark)' });
        media.append(node.clone({ selector: ":root:not([data-theme='light'])" }));
        node.before(media);
      });
    },
  };
}

export default defineConfig({
  css: { postcss: { plugins: [systemDark()] } },
  // Every component is written with <script setup>: the runtime's support
  // for the options API is left out of the entry.
  define: { __VUE_OPTIONS_API__: 'false' },
  plugins: [
    // "/favicon.svg" and the like are served as they are, not bundled.
    vue({ template: { transformAssetUrls: { includeAbsolute: false } } }),
    precompress(),
  ],
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: 'assets',
    // Served only by the embedded server; no source maps in the binary.
    sourcemap: false,
    // Keep the embedded tree small and predictable: no inlined modulepreload helper polyfill.
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        codeSplitting: {
          groups: [
            { name: 'index', test: (id) => ENTRY.test(id) },
            { name: 'markdown', test: MARKDOWN },
            { name: 'highlight', test: HIGHLIGHT },
          ],
        },
      },
    },
  },
  server: {
    proxy: {
      '/api': 'http://127.0.0.1:8080',
    },
  },
});
