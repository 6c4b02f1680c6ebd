// The English texts of the worktree menu, its dialogs and the pull-request card, registered
// when a module of those screens is first evaluated.
import section from '../en.git.json';
import { addEnglishSection } from '..';

addEnglishSection(section);
