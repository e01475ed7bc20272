// Moving or copying entries into a folder as file managers do: a name that
// is already there asks what to do (replace, keep both, skip; for this one
// or for all the rest); any other refusal stops the run with its error.
import { copyEntry, listFolder, moveEntry } from './files.js';
import { freeName } from './fileKinds.js';

export function joinPath(folder, name) {
  const base = folder.replace(/[\\/]+$/, '');
  return base ? `${base}/${name}` : name;
}

// ask(name) answers { choice: 'replace' | 'keep' | 'skip', forAll }.
// Answers { done: [{ entry, path }], error } with error null when all went.
export async function transferEntries({ mode, entries, target, ask }) {
  const op = mode === 'copy' ? copyEntry : moveEntry;
  const done = [];
  let taken = null; // the target's names, read at the first refusal
  let always = null;
  for (const entry of entries) {
    try {
      const answer = await op(entry.path, joinPath(target, entry.name));
      done.push({ entry, path: answer.path ?? joinPath(target, entry.name) });
      taken?.add(entry.name);
      continue;
    } catch (err) {
      if (err.status !== 409) return { done, error: err };
      // 409 also means "into itself" or "no such folder": only a name
      // that is really there is a question for the user.
      try {
        if (!taken) taken = new Set(((await listFolder(target)).entries ?? []).map((e) => e.name));
      } catch {
        return { done, error: err };
      }
      if (!taken.has(entry.name)) return { done, error: err };
    }
    let choice = always;
    if (!choice) {
      const answer = await ask(entry.name);
      choice = answer.choice;
      if (answer.forAll) always = choice;
    }
    if (choice !== 'replace' && choice !== 'keep') continue;
    const name = choice === 'keep' ? freeName(entry.name, taken) : entry.name;
    try {
      const answer = await op(entry.path, joinPath(target, name), { overwrite: choice === 'replace' });
      done.push({ entry, path: answer.path ?? joinPath(target, name) });
      taken.add(name);
    } catch (err) {
      return { done, error: err };
    }
  }
  return { done, error: null };
}
