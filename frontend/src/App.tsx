import { shellMode } from './shell';

export function App() {
  return (
    <main>
      <h1>Pelmor</h1>
      <p>Running in {shellMode(window)} mode.</p>
    </main>
  );
}
