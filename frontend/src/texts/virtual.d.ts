declare module 'virtual:texts-zh-tw' {
  const table: Record<string, string>;
  export default table;
}
