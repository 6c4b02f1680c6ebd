#!/usr/bin/env node
// The official side-jobs as an MCP server over standard input and output (server name
// "official-aux"): web and X searches, image description, image generation and editing, and
// video, each run as one headless job of the agent tool with the official model in its own
// agent home. The application starts it for chats on a custom route and passes:
//   OFFICIAL_AUX_HOME   the official side-jobs home (the job's PELMOR_HOME)
//   OFFICIAL_AUX_MODEL  the official model id
//   OFFICIAL_AUX_CLI    the agent tool
// Every job has a hard time limit (its whole process group is killed), its output is capped,
// and it starts in an empty scratch folder inside the home, never in a project.
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { z } from 'zod';

const home = process.env.OFFICIAL_AUX_HOME || '';
const model = process.env.OFFICIAL_AUX_MODEL || 'pelmor-2.1';
const cli = process.env.OFFICIAL_AUX_CLI || '';
const outputCap = 16 * 1024 * 1024;
const stderrCap = 1024 * 1024;
const parallelJobs = 2;

let running = 0;
const waiting = [];
const children = new Set();

async function takeTurn() {
    if (running < parallelJobs) {
        running += 1;
        return;
    }
    await new Promise((resolve) => waiting.push(resolve));
    running += 1;
}

function endTurn() {
    running -= 1;
    const next = waiting.shift();
    if (next) next();
}

function killGroup(child) {
    try {
        process.kill(-child.pid, 'SIGKILL');
    } catch {
        try { child.kill('SIGKILL'); } catch { /* already gone */ }
    }
}

// One headless run: the answer on standard output, or an Error with a clear text.
async function runJob(prompt, turns, limitSeconds) {
    if (!home || !cli) throw new Error('official aux unavailable: the server was started without its home or agent tool');
    await takeTurn();
    const scratch = path.join(home, 'scratch', `mcp-${randomUUID()}`);
    try {
        fs.mkdirSync(scratch, { recursive: true, mode: 0o700 });
        const text = prompt.startsWith('-') ? ` ${prompt}` : prompt;
        const args = ['--no-auto-update', '-p', text, '-m', model, '--always-approve', '--max-turns', String(turns),
            '--effort', 'low', '--output-format', 'plain'];
        const env = { ...process.env, PELMOR_HOME: home, DOVU_WEB_SEARCH_MODEL: model,
            DOVU_IMAGE_DESCRIPTION_MODEL: model };
        return await new Promise((resolve, reject) => {
            const child = spawn(cli, args, { cwd: scratch, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
            children.add(child);
            const out = [];
            const err = [];
            let outBytes = 0;
            let errBytes = 0;
            let failure = null;
            const timer = setTimeout(() => {
                failure = `official aux timed out after ${limitSeconds} s`;
                killGroup(child);
            }, limitSeconds * 1000);
            child.stdout.on('data', (chunk) => {
                outBytes += chunk.length;
                if (outBytes > outputCap) {
                    failure = 'official aux output too large: standard output passed 16 MiB; the run was ended';
                    killGroup(child);
                    return;
                }
                out.push(chunk);
            });
            child.stderr.on('data', (chunk) => {
                errBytes += chunk.length;
                if (errBytes <= stderrCap) err.push(chunk);
            });
            child.on('error', (error) => {
                clearTimeout(timer);
                children.delete(child);
                reject(new Error(`official aux spawn: ${error.message}`));
            });
            child.on('close', (code) => {
                clearTimeout(timer);
                children.delete(child);
                killGroup(child);
                if (failure) return reject(new Error(failure));
                const answer = Buffer.concat(out).toString('utf8');
                if (answer.trim()) return resolve(answer);
                const stderr = Array.from(Buffer.concat(err).toString('utf8')).slice(0, 500).join('');
                reject(new Error(`${code === 0 ? 'official aux empty: ' : 'official aux failed: '}${stderr}`));
            });
        });
    } finally {
        try { fs.rmdirSync(scratch); } catch { /* the job left files there: they stay */ }
        endTurn();
    }
}

function regularFile(file) {
    try {
        return path.isAbsolute(file) && fs.statSync(file).isFile();
    } catch {
        return false;
    }
}

function toolPrompt(tool, fields, rules) {
    const lines = Object.entries(fields).filter(([, value]) => value !== undefined && value !== '')
        .map(([key, value]) => `- ${key}: ${value}`);
    return `You are an isolated official side-job with official Dovu credentials.\n\nCall the built-in tool **${tool}** with:\n${lines.join('\n')}\n\nRules:\n${rules.map((rule, i) => `${i + 1}. ${rule}`).join('\n')}`;
}

function references(files) {
    return files.map((file) => `@${file.trim()}`).join('\n');
}

const noEdits = 'Do not edit files or run unrelated shell commands.';
const reportPaths = 'Report absolute path(s) of the produced file(s); do not invent paths.';

const tools = {
    web_search: {
        description: 'Search the web with the official model and return findings with links.',
        schema: { query: z.string() },
        run: ({ query }) => [toolPrompt('web_search', { query: query.trim() },
            ['You MUST call web_search at least once.', 'Prefer primary sources; include URLs.',
                'Reply in the same language as the query.', noEdits]), 10, 180],
    },
    x_keyword_search: {
        description: 'Search posts on X by keywords.',
        schema: { query: z.string(), limit: z.number().int().min(0).optional(), min_faves: z.number().int().min(0).optional() },
        run: ({ query, limit, min_faves: minFaves }) => [toolPrompt('x_keyword_search', {
            query: query.trim(), limit: Math.min(Math.max(limit ?? 10, 1), 25),
            min_faves: minFaves === undefined ? undefined : `min_faves:${minFaves}` },
        ['Return posts with their x.com status URLs.', noEdits]), 12, 180],
    },
    x_semantic_search: {
        description: 'Search posts on X by meaning.',
        schema: { query: z.string(), limit: z.number().int().min(0).optional() },
        run: ({ query, limit }) => [toolPrompt('x_semantic_search', {
            query: query.trim(), limit: Math.min(Math.max(limit ?? 10, 1), 25) },
        ['Return posts with their x.com status URLs.', noEdits]), 12, 180],
    },
    x_user_search: {
        description: 'Search users on X.',
        schema: { query: z.string(), count: z.number().int().min(0).optional() },
        run: ({ query, count }) => [toolPrompt('x_user_search', {
            query: query.trim(), count: Math.min(Math.max(count ?? 5, 1), 20) },
        ['Return handle, display name, bio excerpt and profile url.', noEdits]), 8, 120],
    },
    x_thread_fetch: {
        description: 'Fetch a thread on X by post id or URL.',
        schema: { post_id: z.string() },
        run: ({ post_id: post }) => [toolPrompt('x_thread_fetch', { post: post.trim() },
            ['Return the thread as markdown with status URLs.', noEdits]), 10, 150],
    },
    vision_describe: {
        description: 'Describe image files (absolute paths) with the official vision model.',
        schema: { paths: z.array(z.string()).min(1), question: z.string().optional() },
        files: ({ paths }) => paths,
        run: ({ paths, question }) => [`${question?.trim() || 'Describe each image thoroughly for a coding agent: UI text, layout, errors, code, diagrams, and actionable detail. Be concrete.'}\n\nImages (use native vision; you can see these files):\n${references(paths)}\n\nReply with one <image_description path="…">…</image_description> block per image.`, 4, 150],
    },
    image_gen: {
        description: 'Generate an image from a prompt; answers the path of the image.',
        schema: { prompt: z.string().min(1), aspect_ratio: z.string().optional() },
        run: ({ prompt, aspect_ratio: aspect }) => [toolPrompt('image_gen', {
            prompt: prompt.trim(), aspect_ratio: aspect?.trim() || '1:1' }, ['You MUST call image_gen.', reportPaths]), 16, 360],
    },
    image_edit: {
        description: 'Edit images (absolute paths) following a prompt; answers the path of the result.',
        schema: { prompt: z.string().min(1), images: z.array(z.string()).min(1), aspect_ratio: z.string().optional() },
        files: ({ images }) => images,
        run: ({ prompt, images, aspect_ratio: aspect }) => [toolPrompt('image_edit', {
            prompt: prompt.trim(), aspect_ratio: aspect?.trim(), images: `\n${references(images)}` },
        ['You MUST call image_edit.', reportPaths]), 16, 360],
    },
    image_to_video: {
        description: 'Animate one image (absolute path) into a short video; answers the video path.',
        schema: { image: z.string().min(1), prompt: z.string().optional(), duration: z.number().int().optional(), resolution_name: z.string().optional() },
        files: ({ image }) => [image],
        run: ({ image, prompt, duration, resolution_name: resolution }) => [toolPrompt('image_to_video', {
            image: `@${image.trim()}`, prompt: prompt?.trim(), duration: duration === 10 ? 10 : 6,
            resolution_name: resolution?.trim() || '480p' }, ['You MUST call image_to_video.', reportPaths]), 16, 420],
    },
    reference_to_video: {
        description: 'Make a video from a prompt and at least two reference images (absolute paths).',
        schema: { prompt: z.string().min(1), images: z.array(z.string()).min(2), aspect_ratio: z.string().optional(), duration: z.number().int().optional(), resolution_name: z.string().optional() },
        files: ({ images }) => images,
        run: ({ prompt, images, aspect_ratio: aspect, duration, resolution_name: resolution }) => [toolPrompt('reference_to_video', {
            prompt: prompt.trim(), aspect_ratio: aspect?.trim() || '16:9', duration: duration === 10 ? 10 : 6,
            resolution_name: resolution?.trim() || '480p', images: `\n${references(images)}` },
        ['You MUST call reference_to_video.', reportPaths]), 16, 420],
    },
};

const server = new McpServer({ name: 'official-aux', version: '1.0.0' });
for (const [name, tool] of Object.entries(tools)) {
    server.registerTool(name, { description: tool.description, inputSchema: tool.schema }, async (args) => {
        try {
            const missing = (tool.files ? tool.files(args) : []).find((file) => !regularFile(file.trim()));
            if (missing !== undefined) throw new Error(`not a file: ${missing}`);
            const [prompt, turns, limit] = tool.run(args);
            const answer = await runJob(prompt, turns, limit);
            return { content: [{ type: 'text', text: answer }] };
        } catch (error) {
            return { content: [{ type: 'text', text: error.message }], isError: true };
        }
    });
}

function shutdown() {
    for (const child of children) killGroup(child);
    process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
process.stdin.on('close', shutdown);

await server.connect(new StdioServerTransport());
