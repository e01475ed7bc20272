import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The build lands beside the server code that embeds it.
const outDir = fileURLToPath(new URL('../internal/web/dist', import.meta.url));

// Modules that stay out of the entry script: each page, the icon helper, and
// the Markdown module with its libraries.
const PAGE_OWN = /src[\\/](pages[\\/]|icons\.js$|markdown\.js$)|node_modules[\\/](marked|dompurify)[\\/]/;

export default defineConfig({
  plugins: [
    // "/favicon.svg" and the like are served as they are, not bundled.
    vue({ template: { transformAssetUrls: { includeAbsolute: false } } }),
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
            // The entry keeps the framework and the app core in one script,
            // with the components and composables several pages share.
            { name: 'index', test: (id) => !PAGE_OWN.test(id) },
            // marked + DOMPurify, fetched only when a note is shown or edited.
            { name: 'markdown', test: /node_modules[\\/](marked|dompurify)[\\/]|src[\\/]markdown\.js$/ },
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
