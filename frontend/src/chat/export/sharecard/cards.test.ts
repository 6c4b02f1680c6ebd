import { describe, expect, it } from 'vitest';
import { buildShareCardModel, buildSmartCard, cardFailureText, classifyCardFailure, pngSizeLabel, skinOf, validLogo, type CardMessage } from './cards';

const user = (content: string): CardMessage => ({ role: 'user', content });
const bot = (content: string): CardMessage => ({ role: 'assistant', content });

describe('smart poster', () => {
  it('a closing line of 总结 with a full-width colon is the takeaway', () => {
    const card = buildSmartCard('', [user('修复登录'), bot('先看处理函数。\n\n已经加了检查。\n总结：空邮箱不再提交。')], 'paper');
    expect(card.takeaway).toBe('空邮箱不再提交。');
    expect(card.skin.id).toBe('paper');
  });

  it.each([
    ['six bullet items stack', bot(Array.from({ length: 6 }, (_, i) => `- point number ${i} about things`).join('\n')), 'stack'],
    ['long lines are dense', bot(Array.from({ length: 4 }, () => 'word '.repeat(30)).join('\n')), 'compact'],
    ['one short paragraph is editorial', bot('Short answer here.'), 'editorial'],
  ])('%s', (_n, msg, layout) => {
    expect(buildSmartCard('T', [msg], 'noir').layout).toBe(layout);
  });

  it('the headline is the plain title cut to 48; points are unique and masked', () => {
    const card = buildSmartCard(`**${'Long title '.repeat(8)}**`, [user('key sk-abcdefghijklmnop please'), bot('## Steps\n- Check the **email** field\n- Check the email field!\n- Add a test for it')], 'x');
    expect([...card.headline]).toHaveLength(48);
    expect(card.headline.endsWith('…')).toBe(true);
    expect(card.bullets.join(' ')).not.toContain('sk-abcdefghijklmnop');
    expect(card.bullets.filter((b) => b.toLowerCase().startsWith('check the email'))).toHaveLength(1);
    expect(card.skin.id).toBe('noir');
  });
});

describe('full transcript model', () => {
  it('55 kept messages keep the last 40 and count 15 omitted; tool rows are left out', () => {
    const msgs: CardMessage[] = [{ role: 'tool', content: 'tool_step|completed|read|x' }, bot('tool_step|done')];
    for (let i = 0; i < 55; i++) msgs.push(i % 2 ? bot(`answer ${i}`) : user(`question ${i}`));
    const m = buildShareCardModel({ title: ' ', messages: msgs });
    expect(m.title).toBe('Untitled');
    expect(m.truncatedCount).toBe(15);
    expect(m.messages).toHaveLength(40);
    expect(m.messages[0].content).toBe('answer 15');
  });

  it('long bodies are cut with an ellipsis; an image-only message is kept', () => {
    const m = buildShareCardModel({ title: 't', maxBodyChars: 10, messages: [bot('0123456789abc'), { role: 'user', content: '', attachments: [{ path: '/a/shot.png' }] }, user('  ')] });
    expect(m.messages.map((x) => x.content)).toEqual(['012345678…', '']);
    expect(m.messages[1].attachments[0].name).toBe('shot.png');
  });
});

describe('logo, failures and sizes', () => {
  it.each([
    ['data:image/png;base64,iVBORw0KGgo=', true],
    ['data:image/gif;base64,R0lGOD', false],
    ['https://x/logo.png', false],
    [`data:image/png;base64,${'A'.repeat(2_000_001)}`, false],
  ])('logo %#', (v, ok) => {
    expect(validLogo(v) !== null).toBe(ok);
  });

  it.each([
    [Object.assign(new Error('x'), { code: 'cancelled' }), 'cancelled'],
    [new Error('Nothing to export'), 'empty'],
    [new Error('smart rasterize produced empty/small blob'), 'blob_small'],
    [new Error('canvas toBlob failed'), 'rasterize'],
    [new Error('save failed: write temp: EACCES'), 'save_failed'],
    [new Error('session not found'), 'load_failed'],
    [new Error('clipboard: denied'), 'clipboard'],
    [new Error('weird'), 'other'],
  ])('%s is %s', (e, kind) => {
    expect(classifyCardFailure(e)).toBe(kind);
  });

  it('texts: cancellation is silent, other carries a short detail', () => {
    const t = (k: string) => k;
    expect(cardFailureText(new Error('user cancelled'), t)).toBeNull();
    expect(cardFailureText(new Error('Error: odd'), t)).toBe('session.exportImageFail: odd');
    expect(cardFailureText(new Error('y'.repeat(300)), t)).toBe('session.exportImageFail');
  });

  it.each([
    [500, '500 B'],
    [5000, '4.9 KB'],
    [50_000, '49 KB'],
    [2 * 1024 * 1024, '2.00 MB'],
  ])('png size %i reads %s', (n, s) => {
    expect(pngSizeLabel(n)).toBe(s);
  });

  it('an unknown skin is noir', () => {
    expect(skinOf('nope').badge).toBe('NOIR');
  });
});
