// Loading where only the newest answer counts: when a page asks again
// (another folder, another note, a new search) before the last answer came,
// that older answer is dropped instead of overwriting the newer one.
import { ref } from 'vue';
import { errorText } from '../core/format.js';

export function useLatestLoad() {
  const loading = ref(true);
  const error = ref('');
  let generation = 0;

  // Runs task() and, if no newer load began meanwhile, hands its answer to
  // show(), or its failure to failed(), which returns the message to show.
  // quiet: what is shown stays up until the answer replaces it (a refresh
  // after a change, rather than a new place).
  async function load(task, show, failed = errorText, { quiet = false } = {}) {
    const mine = ++generation;
    if (!quiet) loading.value = true;
    error.value = '';
    try {
      const answer = await task();
      if (mine === generation) show(answer);
    } catch (err) {
      if (mine === generation) error.value = failed(err);
    } finally {
      if (mine === generation) loading.value = false;
    }
  }

  return { loading, error, load };
}
