// The sending of a form: once sent, its fields show what is wrong with them;
// while the request runs the form is busy; a refusal shows as the form's
// error.
import { ref } from 'vue';
import { errorText } from '../core/format.js';

export function useFormSubmit() {
  const busy = ref(false);
  const error = ref('');
  const submitted = ref(false);

  // Sends with action() unless formError() names a problem of the whole
  // form (shown as its error) or fieldsInvalid() says a field shows one.
  // failed(err) gives the message for a refusal.
  async function submit(action, { formError = () => '', fieldsInvalid = () => false, failed = errorText } = {}) {
    error.value = '';
    submitted.value = true;
    const problem = formError();
    if (problem) {
      error.value = problem;
      return;
    }
    if (fieldsInvalid()) return;
    busy.value = true;
    try {
      await action();
    } catch (err) {
      error.value = failed(err);
    } finally {
      busy.value = false;
    }
  }

  // A field's message as the form shows it: none ('') until it was sent.
  const shown = (message) => (submitted.value && message) || '';

  return { busy, error, submitted, shown, submit };
}
