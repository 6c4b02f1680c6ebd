// The English texts of the extensions view, the project rules dialog and the workbench's skills,
// registered when a module of those screens is first evaluated.
import section from '../en.extensions.json';
import { addEnglishSection } from '..';

addEnglishSection(section);
