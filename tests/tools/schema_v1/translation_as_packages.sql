-- A database of schema version 1 as its loader left it: the lists of
-- test_load_schema.py (V1_LISTS, and a Translation list it took for a Packages one), loaded from /srv/lists.
--
-- PostgreSQL database dump
--

\restrict EPGd0Lafl0KQqSE7lHfLaKYG8pebMgdC2crWN2vmTa2FwM5n7PJyn5VCLw0boGs

-- Dumped from database version 15.18 (Debian 15.18-0+deb12u1)
-- Dumped by pg_dump version 15.18 (Debian 15.18-0+deb12u1)

SET statement_timeout = 0;
SET lock_timeout = 0;
SET idle_in_transaction_session_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SELECT pg_catalog.set_config('search_path', '', false);
SET check_function_bodies = false;
SET xmloption = content;
SET client_min_messages = warning;
SET row_security = off;

--
-- Name: dralvo; Type: SCHEMA; Schema: -; Owner: -
--

CREATE SCHEMA dralvo;


SET default_tablespace = '';

--
-- Name: file; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.file (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    field text NOT NULL,
    digest text NOT NULL,
    size numeric(20,0) NOT NULL,
    name text NOT NULL
)
PARTITION BY LIST (list_id);


SET default_table_access_method = heap;

--
-- Name: file_1_1; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.file_1_1 (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    field text NOT NULL,
    digest text NOT NULL,
    size numeric(20,0) NOT NULL,
    name text NOT NULL,
    CONSTRAINT file_1_1_list_id_check CHECK ((list_id = 1))
);


--
-- Name: file_3_1; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.file_3_1 (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    field text NOT NULL,
    digest text NOT NULL,
    size numeric(20,0) NOT NULL,
    name text NOT NULL,
    CONSTRAINT file_3_1_list_id_check CHECK ((list_id = 3))
);


--
-- Name: list; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.list (
    id integer NOT NULL,
    kind text NOT NULL,
    origin text NOT NULL,
    codename text NOT NULL,
    component text NOT NULL,
    architecture text NOT NULL,
    release_id integer,
    path text,
    load_id integer,
    loaded_at timestamp with time zone,
    stanzas integer,
    relations integer,
    relation_errors integer,
    files integer,
    CONSTRAINT list_kind_check CHECK ((kind = ANY (ARRAY['Packages'::text, 'Sources'::text, 'Release'::text])))
);


--
-- Name: list_id_seq; Type: SEQUENCE; Schema: dralvo; Owner: -
--

CREATE SEQUENCE dralvo.list_id_seq
    AS integer
    START WITH 1
    INCREMENT BY 1
    NO MINVALUE
    NO MAXVALUE
    CACHE 1;


--
-- Name: list_id_seq; Type: SEQUENCE OWNED BY; Schema: dralvo; Owner: -
--

ALTER SEQUENCE dralvo.list_id_seq OWNED BY dralvo.list.id;


--
-- Name: load; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.load (
    id integer NOT NULL,
    started timestamp with time zone DEFAULT now() NOT NULL,
    finished timestamp with time zone,
    status text DEFAULT 'running'::text NOT NULL,
    error text,
    CONSTRAINT load_status_check CHECK ((status = ANY (ARRAY['running'::text, 'done'::text, 'failed'::text])))
);


--
-- Name: load_id_seq; Type: SEQUENCE; Schema: dralvo; Owner: -
--

CREATE SEQUENCE dralvo.load_id_seq
    AS integer
    START WITH 1
    INCREMENT BY 1
    NO MINVALUE
    NO MAXVALUE
    CACHE 1;


--
-- Name: load_id_seq; Type: SEQUENCE OWNED BY; Schema: dralvo; Owner: -
--

ALTER SEQUENCE dralvo.load_id_seq OWNED BY dralvo.load.id;


--
-- Name: package; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.package (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    name text,
    version text,
    architecture text,
    source text,
    source_version text,
    section text,
    priority text,
    size bigint,
    sha256 text,
    multi_arch text,
    essential boolean,
    fields jsonb NOT NULL,
    raw_fields bytea
)
PARTITION BY LIST (list_id);


--
-- Name: package_2_1; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.package_2_1 (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    name text,
    version text,
    architecture text,
    source text,
    source_version text,
    section text,
    priority text,
    size bigint,
    sha256 text,
    multi_arch text,
    essential boolean,
    fields jsonb NOT NULL,
    raw_fields bytea,
    CONSTRAINT package_2_1_list_id_check CHECK ((list_id = 2))
);


--
-- Name: package_4_1; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.package_4_1 (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    name text,
    version text,
    architecture text,
    source text,
    source_version text,
    section text,
    priority text,
    size bigint,
    sha256 text,
    multi_arch text,
    essential boolean,
    fields jsonb NOT NULL,
    raw_fields bytea,
    CONSTRAINT package_4_1_list_id_check CHECK ((list_id = 4))
);


--
-- Name: package_5_1; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.package_5_1 (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    name text,
    version text,
    architecture text,
    source text,
    source_version text,
    section text,
    priority text,
    size bigint,
    sha256 text,
    multi_arch text,
    essential boolean,
    fields jsonb NOT NULL,
    raw_fields bytea,
    CONSTRAINT package_5_1_list_id_check CHECK ((list_id = 5))
);


--
-- Name: relation; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.relation (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    field text NOT NULL,
    grp integer NOT NULL,
    alt integer NOT NULL,
    name text NOT NULL,
    archqual text NOT NULL,
    op text NOT NULL,
    version text NOT NULL,
    arches text[] NOT NULL,
    profiles text[] NOT NULL
)
PARTITION BY LIST (list_id);


--
-- Name: relation_2_1; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.relation_2_1 (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    field text NOT NULL,
    grp integer NOT NULL,
    alt integer NOT NULL,
    name text NOT NULL,
    archqual text NOT NULL,
    op text NOT NULL,
    version text NOT NULL,
    arches text[] NOT NULL,
    profiles text[] NOT NULL,
    CONSTRAINT relation_2_1_list_id_check CHECK ((list_id = 2))
);


--
-- Name: relation_3_1; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.relation_3_1 (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    field text NOT NULL,
    grp integer NOT NULL,
    alt integer NOT NULL,
    name text NOT NULL,
    archqual text NOT NULL,
    op text NOT NULL,
    version text NOT NULL,
    arches text[] NOT NULL,
    profiles text[] NOT NULL,
    CONSTRAINT relation_3_1_list_id_check CHECK ((list_id = 3))
);


--
-- Name: relation_4_1; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.relation_4_1 (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    field text NOT NULL,
    grp integer NOT NULL,
    alt integer NOT NULL,
    name text NOT NULL,
    archqual text NOT NULL,
    op text NOT NULL,
    version text NOT NULL,
    arches text[] NOT NULL,
    profiles text[] NOT NULL,
    CONSTRAINT relation_4_1_list_id_check CHECK ((list_id = 4))
);


--
-- Name: relation_5_1; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.relation_5_1 (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    field text NOT NULL,
    grp integer NOT NULL,
    alt integer NOT NULL,
    name text NOT NULL,
    archqual text NOT NULL,
    op text NOT NULL,
    version text NOT NULL,
    arches text[] NOT NULL,
    profiles text[] NOT NULL,
    CONSTRAINT relation_5_1_list_id_check CHECK ((list_id = 5))
);


--
-- Name: relation_error; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.relation_error (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    field text NOT NULL,
    value bytea NOT NULL,
    error text NOT NULL
)
PARTITION BY LIST (list_id);


--
-- Name: relation_error_1_1; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.relation_error_1_1 (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    field text NOT NULL,
    value bytea NOT NULL,
    error text NOT NULL,
    CONSTRAINT relation_error_1_1_list_id_check CHECK ((list_id = 1))
);


--
-- Name: relation_error_2_1; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.relation_error_2_1 (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    field text NOT NULL,
    value bytea NOT NULL,
    error text NOT NULL,
    CONSTRAINT relation_error_2_1_list_id_check CHECK ((list_id = 2))
);


--
-- Name: relation_error_3_1; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.relation_error_3_1 (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    field text NOT NULL,
    value bytea NOT NULL,
    error text NOT NULL,
    CONSTRAINT relation_error_3_1_list_id_check CHECK ((list_id = 3))
);


--
-- Name: relation_error_4_1; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.relation_error_4_1 (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    field text NOT NULL,
    value bytea NOT NULL,
    error text NOT NULL,
    CONSTRAINT relation_error_4_1_list_id_check CHECK ((list_id = 4))
);


--
-- Name: relation_error_5_1; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.relation_error_5_1 (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    field text NOT NULL,
    value bytea NOT NULL,
    error text NOT NULL,
    CONSTRAINT relation_error_5_1_list_id_check CHECK ((list_id = 5))
);


--
-- Name: release; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.release (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    origin text,
    label text,
    suite text,
    codename text,
    version text,
    date timestamp with time zone,
    valid_until timestamp with time zone,
    fields jsonb NOT NULL,
    raw_fields bytea
)
PARTITION BY LIST (list_id);


--
-- Name: release_1_1; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.release_1_1 (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    origin text,
    label text,
    suite text,
    codename text,
    version text,
    date timestamp with time zone,
    valid_until timestamp with time zone,
    fields jsonb NOT NULL,
    raw_fields bytea,
    CONSTRAINT release_1_1_list_id_check CHECK ((list_id = 1))
);


--
-- Name: schema_version; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.schema_version (
    version integer NOT NULL
);


--
-- Name: source; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.source (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    name text,
    version text,
    maintainer text,
    format text,
    directory text,
    fields jsonb NOT NULL,
    raw_fields bytea
)
PARTITION BY LIST (list_id);


--
-- Name: source_3_1; Type: TABLE; Schema: dralvo; Owner: -
--

CREATE TABLE dralvo.source_3_1 (
    list_id integer NOT NULL,
    stanza integer NOT NULL,
    name text,
    version text,
    maintainer text,
    format text,
    directory text,
    fields jsonb NOT NULL,
    raw_fields bytea,
    CONSTRAINT source_3_1_list_id_check CHECK ((list_id = 3))
);


--
-- Name: file_1_1; Type: TABLE ATTACH; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.file ATTACH PARTITION dralvo.file_1_1 FOR VALUES IN (1);


--
-- Name: file_3_1; Type: TABLE ATTACH; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.file ATTACH PARTITION dralvo.file_3_1 FOR VALUES IN (3);


--
-- Name: package_2_1; Type: TABLE ATTACH; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.package ATTACH PARTITION dralvo.package_2_1 FOR VALUES IN (2);


--
-- Name: package_4_1; Type: TABLE ATTACH; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.package ATTACH PARTITION dralvo.package_4_1 FOR VALUES IN (4);


--
-- Name: package_5_1; Type: TABLE ATTACH; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.package ATTACH PARTITION dralvo.package_5_1 FOR VALUES IN (5);


--
-- Name: relation_2_1; Type: TABLE ATTACH; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.relation ATTACH PARTITION dralvo.relation_2_1 FOR VALUES IN (2);


--
-- Name: relation_3_1; Type: TABLE ATTACH; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.relation ATTACH PARTITION dralvo.relation_3_1 FOR VALUES IN (3);


--
-- Name: relation_4_1; Type: TABLE ATTACH; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.relation ATTACH PARTITION dralvo.relation_4_1 FOR VALUES IN (4);


--
-- Name: relation_5_1; Type: TABLE ATTACH; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.relation ATTACH PARTITION dralvo.relation_5_1 FOR VALUES IN (5);


--
-- Name: relation_error_1_1; Type: TABLE ATTACH; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.relation_error ATTACH PARTITION dralvo.relation_error_1_1 FOR VALUES IN (1);


--
-- Name: relation_error_2_1; Type: TABLE ATTACH; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.relation_error ATTACH PARTITION dralvo.relation_error_2_1 FOR VALUES IN (2);


--
-- Name: relation_error_3_1; Type: TABLE ATTACH; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.relation_error ATTACH PARTITION dralvo.relation_error_3_1 FOR VALUES IN (3);


--
-- Name: relation_error_4_1; Type: TABLE ATTACH; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.relation_error ATTACH PARTITION dralvo.relation_error_4_1 FOR VALUES IN (4);


--
-- Name: relation_error_5_1; Type: TABLE ATTACH; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.relation_error ATTACH PARTITION dralvo.relation_error_5_1 FOR VALUES IN (5);


--
-- Name: release_1_1; Type: TABLE ATTACH; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.release ATTACH PARTITION dralvo.release_1_1 FOR VALUES IN (1);


--
-- Name: source_3_1; Type: TABLE ATTACH; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.source ATTACH PARTITION dralvo.source_3_1 FOR VALUES IN (3);


--
-- Name: list id; Type: DEFAULT; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.list ALTER COLUMN id SET DEFAULT nextval('dralvo.list_id_seq'::regclass);


--
-- Name: load id; Type: DEFAULT; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.load ALTER COLUMN id SET DEFAULT nextval('dralvo.load_id_seq'::regclass);


--
-- Data for Name: file_1_1; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.file_1_1 (list_id, stanza, field, digest, size, name) FROM stdin;
1	0	SHA256	abababababababababababababababababababababababababababababababab	1234	main/binary-amd64/Packages
1	0	SHA256	abababababababababababababababababababababababababababababababab	99	main/source/Sources
\.


--
-- Data for Name: file_3_1; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.file_3_1 (list_id, stanza, field, digest, size, name) FROM stdin;
3	0	Files	0123456789abcdef0123456789abcdef	1200	app-src_1.0.dsc
3	0	Files	0123456789abcdef0123456789abcdef	34000	app-src_1.0.orig.tar.xz
3	0	Checksums-Sha256	abababababababababababababababababababababababababababababababab	1200	app-src_1.0.dsc
3	0	Checksums-Sha256	abababababababababababababababababababababababababababababababab	34000	app-src_1.0.orig.tar.xz
3	1	Checksums-Sha256	abababababababababababababababababababababababababababababababab	12	we\\ird"name.dsc
3	2	Checksums-Sha256	abababababababababababababababababababababababababababababababab	13	cr\rname.dsc
\.


--
-- Data for Name: list; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.list (id, kind, origin, codename, component, architecture, release_id, path, load_id, loaded_at, stanzas, relations, relation_errors, files) FROM stdin;
1	Release	Test	trixie			\N	/srv/lists/archive/dists/trixie/Release	1	2027-01-02 17:17:25.099113+00	1	0	0	2
2	Packages	Test	trixie	main	amd64	1	/srv/lists/archive/dists/trixie/main/binary-amd64/Packages	1	2027-01-02 17:17:25.099113+00	4	10	1	0
3	Sources	Test	trixie	main	source	1	/srv/lists/archive/dists/trixie/main/source/Sources.gz	1	2027-01-02 17:17:25.099113+00	3	5	2	6
4	Packages			/srv/lists/flat/other_Packages		\N	/srv/lists/flat/other_Packages	1	2027-01-02 17:17:25.099113+00	1	2	0	0
5	Packages	Test	trixie	main/i18n		1	/srv/lists/archive/dists/trixie/main/i18n/Translation-en	1	2027-01-02 17:17:25.099113+00	1	0	0	0
\.


--
-- Data for Name: load; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.load (id, started, finished, status, error) FROM stdin;
1	2027-01-02 17:17:25.053952+00	2027-01-02 17:17:25.099113+00	done	\N
\.


--
-- Data for Name: package_2_1; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.package_2_1 (list_id, stanza, name, version, architecture, source, source_version, section, priority, size, sha256, multi_arch, essential, fields, raw_fields) FROM stdin;
2	0	app	1.0-1	amd64	app-src	1.0	\N	\N	1234	\N	\N	\N	{"Source": "app-src (1.0)", "Depends": "libc6 (>= 2.36), libfoo | libbar:any (<< 2)", "Suggests": "libc6", "Description": "an app\\n more text", "Pre-Depends": "dpkg"}	\N
2	1	tool	2:3.1	all	tool	2:3.1	\N	\N	\N	\N	foreign	t	{"Depends": "libc6:any, libfoo", "Recommends": "libc6 (= 2.36-9)"}	\N
2	2	broken	1	amd64	broken	1	\N	\N	\N	\N	\N	\N	{"Breaks": "app (<< 1.0)", "Depends": "libc6 (>="}	\N
2	3	libc6	2.36-9	amd64	libc6	2.36-9	\N	\N	\N	\N	\N	\N	{"Provides": "libc6-any (= 1)"}	\N
\.


--
-- Data for Name: package_4_1; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.package_4_1 (list_id, stanza, name, version, architecture, source, source_version, section, priority, size, sha256, multi_arch, essential, fields, raw_fields) FROM stdin;
4	0	other	7	amd64	other	7	\N	\N	\N	\N	\N	\N	{"Depends": "libc6 (>= 2.30) | app"}	\N
\.


--
-- Data for Name: package_5_1; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.package_5_1 (list_id, stanza, name, version, architecture, source, source_version, section, priority, size, sha256, multi_arch, essential, fields, raw_fields) FROM stdin;
5	0	app	\N	\N	app	\N	\N	\N	\N	\N	\N	\N	{"Description-en": "an app\\n It does things.", "Description-md5": "0123456789abcdef0123456789abcdef"}	\N
\.


--
-- Data for Name: relation_2_1; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.relation_2_1 (list_id, stanza, field, grp, alt, name, archqual, op, version, arches, profiles) FROM stdin;
2	0	Pre-Depends	0	0	dpkg				{}	{}
2	0	Depends	0	0	libc6		>=	2.36	{}	{}
2	0	Depends	1	0	libfoo				{}	{}
2	0	Depends	1	1	libbar	any	<<	2	{}	{}
2	0	Suggests	0	0	libc6				{}	{}
2	1	Depends	0	0	libc6	any			{}	{}
2	1	Depends	1	0	libfoo				{}	{}
2	1	Recommends	0	0	libc6		=	2.36-9	{}	{}
2	2	Breaks	0	0	app		<<	1.0	{}	{}
2	3	Provides	0	0	libc6-any		=	1	{}	{}
\.


--
-- Data for Name: relation_3_1; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.relation_3_1 (list_id, stanza, field, grp, alt, name, archqual, op, version, arches, profiles) FROM stdin;
3	0	Build-Depends	0	0	debhelper-compat		=	13	{}	{}
3	0	Build-Depends	1	0	libc6-dev				{amd64,!i386}	{!nocheck,"stage1 cross"}
3	0	Build-Depends	2	0	python3	any			{}	{}
3	0	Build-Depends	2	1	python3-dev				{}	{}
3	0	Build-Conflicts	0	0	libfoo		<<	1	{hurd-any}	{}
\.


--
-- Data for Name: relation_4_1; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.relation_4_1 (list_id, stanza, field, grp, alt, name, archqual, op, version, arches, profiles) FROM stdin;
4	0	Depends	0	0	libc6		>=	2.30	{}	{}
4	0	Depends	0	1	app				{}	{}
\.


--
-- Data for Name: relation_5_1; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.relation_5_1 (list_id, stanza, field, grp, alt, name, archqual, op, version, arches, profiles) FROM stdin;
\.


--
-- Data for Name: relation_error_1_1; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.relation_error_1_1 (list_id, stanza, field, value, error) FROM stdin;
\.


--
-- Data for Name: relation_error_2_1; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.relation_error_2_1 (list_id, stanza, field, value, error) FROM stdin;
2	2	Depends	\\x6c6962633620283e3d	Unclosed parenthesis at byte offset 6
\.


--
-- Data for Name: relation_error_3_1; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.relation_error_3_1 (list_id, stanza, field, value, error) FROM stdin;
3	1	Build-Depends	\\x7820283e3d	Unclosed parenthesis at byte offset 2
3	1	Files	\\x6e6f74686578203132206f64642e647363	Digest is not hexadecimal at line 1 (byte offset 0)
\.


--
-- Data for Name: relation_error_4_1; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.relation_error_4_1 (list_id, stanza, field, value, error) FROM stdin;
\.


--
-- Data for Name: relation_error_5_1; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.relation_error_5_1 (list_id, stanza, field, value, error) FROM stdin;
\.


--
-- Data for Name: release_1_1; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.release_1_1 (list_id, stanza, origin, label, suite, codename, version, date, valid_until, fields, raw_fields) FROM stdin;
1	0	Test	Test	testing	trixie	\N	2023-06-10 08:55:02+00	\N	{"Date": "Sat, 10 Jun 2023 08:55:02 UTC", "SHA256": "abababababababababababababababababababababababababababababababab 1234 main/binary-amd64/Packages\\n abababababababababababababababababababababababababababababababab 99 main/source/Sources", "Components": "main", "Architectures": "amd64"}	\N
\.


--
-- Data for Name: schema_version; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.schema_version (version) FROM stdin;
1
\.


--
-- Data for Name: source_3_1; Type: TABLE DATA; Schema: dralvo; Owner: -
--

COPY dralvo.source_3_1 (list_id, stanza, name, version, maintainer, format, directory, fields, raw_fields) FROM stdin;
3	0	app-src	1.0	A <a@example.org>	3.0 (quilt)	pool/main/a/app-src	{"Files": "0123456789abcdef0123456789abcdef 1200 app-src_1.0.dsc\\n 0123456789abcdef0123456789abcdef 34000 app-src_1.0.orig.tar.xz", "Binary": "app", "Build-Depends": "debhelper-compat (= 13), libc6-dev [amd64 !i386] <!nocheck> <stage1 cross>,\\n python3:any | python3-dev", "Build-Conflicts": "libfoo (<< 1) [hurd-any]", "Checksums-Sha256": "abababababababababababababababababababababababababababababababab 1200 app-src_1.0.dsc\\n abababababababababababababababababababababababababababababababab 34000 app-src_1.0.orig.tar.xz"}	\N
3	1	odd-src	2	\N	\N	\N	{"Files": "nothex 12 odd.dsc", "Build-Depends": "x (>=", "Checksums-Sha256": "abababababababababababababababababababababababababababababababab 12 we\\\\ird\\"name.dsc"}	\N
3	2	cr-src	3	\N	\N	\N	{"Checksums-Sha256": "abababababababababababababababababababababababababababababababab 13 cr\\rname.dsc"}	\N
\.


--
-- Name: list_id_seq; Type: SEQUENCE SET; Schema: dralvo; Owner: -
--

SELECT pg_catalog.setval('dralvo.list_id_seq', 5, true);


--
-- Name: load_id_seq; Type: SEQUENCE SET; Schema: dralvo; Owner: -
--

SELECT pg_catalog.setval('dralvo.load_id_seq', 1, true);


--
-- Name: list list_origin_codename_component_architecture_key; Type: CONSTRAINT; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.list
    ADD CONSTRAINT list_origin_codename_component_architecture_key UNIQUE (origin, codename, component, architecture);


--
-- Name: list list_pkey; Type: CONSTRAINT; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.list
    ADD CONSTRAINT list_pkey PRIMARY KEY (id);


--
-- Name: load load_pkey; Type: CONSTRAINT; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.load
    ADD CONSTRAINT load_pkey PRIMARY KEY (id);


--
-- Name: package package_pkey; Type: CONSTRAINT; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.package
    ADD CONSTRAINT package_pkey PRIMARY KEY (list_id, stanza);


--
-- Name: package_2_1 package_2_1_pkey; Type: CONSTRAINT; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.package_2_1
    ADD CONSTRAINT package_2_1_pkey PRIMARY KEY (list_id, stanza);


--
-- Name: package_4_1 package_4_1_pkey; Type: CONSTRAINT; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.package_4_1
    ADD CONSTRAINT package_4_1_pkey PRIMARY KEY (list_id, stanza);


--
-- Name: package_5_1 package_5_1_pkey; Type: CONSTRAINT; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.package_5_1
    ADD CONSTRAINT package_5_1_pkey PRIMARY KEY (list_id, stanza);


--
-- Name: release release_pkey; Type: CONSTRAINT; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.release
    ADD CONSTRAINT release_pkey PRIMARY KEY (list_id, stanza);


--
-- Name: release_1_1 release_1_1_pkey; Type: CONSTRAINT; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.release_1_1
    ADD CONSTRAINT release_1_1_pkey PRIMARY KEY (list_id, stanza);


--
-- Name: source source_pkey; Type: CONSTRAINT; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.source
    ADD CONSTRAINT source_pkey PRIMARY KEY (list_id, stanza);


--
-- Name: source_3_1 source_3_1_pkey; Type: CONSTRAINT; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.source_3_1
    ADD CONSTRAINT source_3_1_pkey PRIMARY KEY (list_id, stanza);


--
-- Name: file_list_id_stanza_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX file_list_id_stanza_idx ON ONLY dralvo.file USING btree (list_id, stanza);


--
-- Name: file_1_1_list_id_stanza_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX file_1_1_list_id_stanza_idx ON dralvo.file_1_1 USING btree (list_id, stanza);


--
-- Name: file_3_1_list_id_stanza_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX file_3_1_list_id_stanza_idx ON dralvo.file_3_1 USING btree (list_id, stanza);


--
-- Name: package_name_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX package_name_idx ON ONLY dralvo.package USING btree (name);


--
-- Name: package_2_1_name_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX package_2_1_name_idx ON dralvo.package_2_1 USING btree (name);


--
-- Name: package_source_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX package_source_idx ON ONLY dralvo.package USING btree (source);


--
-- Name: package_2_1_source_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX package_2_1_source_idx ON dralvo.package_2_1 USING btree (source);


--
-- Name: package_4_1_name_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX package_4_1_name_idx ON dralvo.package_4_1 USING btree (name);


--
-- Name: package_4_1_source_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX package_4_1_source_idx ON dralvo.package_4_1 USING btree (source);


--
-- Name: package_5_1_name_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX package_5_1_name_idx ON dralvo.package_5_1 USING btree (name);


--
-- Name: package_5_1_source_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX package_5_1_source_idx ON dralvo.package_5_1 USING btree (source);


--
-- Name: relation_list_id_stanza_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX relation_list_id_stanza_idx ON ONLY dralvo.relation USING btree (list_id, stanza);


--
-- Name: relation_2_1_list_id_stanza_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX relation_2_1_list_id_stanza_idx ON dralvo.relation_2_1 USING btree (list_id, stanza);


--
-- Name: relation_name_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX relation_name_idx ON ONLY dralvo.relation USING btree (name);


--
-- Name: relation_2_1_name_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX relation_2_1_name_idx ON dralvo.relation_2_1 USING btree (name);


--
-- Name: relation_3_1_list_id_stanza_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX relation_3_1_list_id_stanza_idx ON dralvo.relation_3_1 USING btree (list_id, stanza);


--
-- Name: relation_3_1_name_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX relation_3_1_name_idx ON dralvo.relation_3_1 USING btree (name);


--
-- Name: relation_4_1_list_id_stanza_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX relation_4_1_list_id_stanza_idx ON dralvo.relation_4_1 USING btree (list_id, stanza);


--
-- Name: relation_4_1_name_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX relation_4_1_name_idx ON dralvo.relation_4_1 USING btree (name);


--
-- Name: relation_5_1_list_id_stanza_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX relation_5_1_list_id_stanza_idx ON dralvo.relation_5_1 USING btree (list_id, stanza);


--
-- Name: relation_5_1_name_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX relation_5_1_name_idx ON dralvo.relation_5_1 USING btree (name);


--
-- Name: relation_error_list_id_stanza_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX relation_error_list_id_stanza_idx ON ONLY dralvo.relation_error USING btree (list_id, stanza);


--
-- Name: relation_error_1_1_list_id_stanza_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX relation_error_1_1_list_id_stanza_idx ON dralvo.relation_error_1_1 USING btree (list_id, stanza);


--
-- Name: relation_error_2_1_list_id_stanza_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX relation_error_2_1_list_id_stanza_idx ON dralvo.relation_error_2_1 USING btree (list_id, stanza);


--
-- Name: relation_error_3_1_list_id_stanza_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX relation_error_3_1_list_id_stanza_idx ON dralvo.relation_error_3_1 USING btree (list_id, stanza);


--
-- Name: relation_error_4_1_list_id_stanza_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX relation_error_4_1_list_id_stanza_idx ON dralvo.relation_error_4_1 USING btree (list_id, stanza);


--
-- Name: relation_error_5_1_list_id_stanza_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX relation_error_5_1_list_id_stanza_idx ON dralvo.relation_error_5_1 USING btree (list_id, stanza);


--
-- Name: source_name_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX source_name_idx ON ONLY dralvo.source USING btree (name);


--
-- Name: source_3_1_name_idx; Type: INDEX; Schema: dralvo; Owner: -
--

CREATE INDEX source_3_1_name_idx ON dralvo.source_3_1 USING btree (name);


--
-- Name: file_1_1_list_id_stanza_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.file_list_id_stanza_idx ATTACH PARTITION dralvo.file_1_1_list_id_stanza_idx;


--
-- Name: file_3_1_list_id_stanza_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.file_list_id_stanza_idx ATTACH PARTITION dralvo.file_3_1_list_id_stanza_idx;


--
-- Name: package_2_1_name_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.package_name_idx ATTACH PARTITION dralvo.package_2_1_name_idx;


--
-- Name: package_2_1_pkey; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.package_pkey ATTACH PARTITION dralvo.package_2_1_pkey;


--
-- Name: package_2_1_source_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.package_source_idx ATTACH PARTITION dralvo.package_2_1_source_idx;


--
-- Name: package_4_1_name_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.package_name_idx ATTACH PARTITION dralvo.package_4_1_name_idx;


--
-- Name: package_4_1_pkey; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.package_pkey ATTACH PARTITION dralvo.package_4_1_pkey;


--
-- Name: package_4_1_source_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.package_source_idx ATTACH PARTITION dralvo.package_4_1_source_idx;


--
-- Name: package_5_1_name_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.package_name_idx ATTACH PARTITION dralvo.package_5_1_name_idx;


--
-- Name: package_5_1_pkey; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.package_pkey ATTACH PARTITION dralvo.package_5_1_pkey;


--
-- Name: package_5_1_source_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.package_source_idx ATTACH PARTITION dralvo.package_5_1_source_idx;


--
-- Name: relation_2_1_list_id_stanza_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.relation_list_id_stanza_idx ATTACH PARTITION dralvo.relation_2_1_list_id_stanza_idx;


--
-- Name: relation_2_1_name_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.relation_name_idx ATTACH PARTITION dralvo.relation_2_1_name_idx;


--
-- Name: relation_3_1_list_id_stanza_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.relation_list_id_stanza_idx ATTACH PARTITION dralvo.relation_3_1_list_id_stanza_idx;


--
-- Name: relation_3_1_name_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.relation_name_idx ATTACH PARTITION dralvo.relation_3_1_name_idx;


--
-- Name: relation_4_1_list_id_stanza_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.relation_list_id_stanza_idx ATTACH PARTITION dralvo.relation_4_1_list_id_stanza_idx;


--
-- Name: relation_4_1_name_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.relation_name_idx ATTACH PARTITION dralvo.relation_4_1_name_idx;


--
-- Name: relation_5_1_list_id_stanza_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.relation_list_id_stanza_idx ATTACH PARTITION dralvo.relation_5_1_list_id_stanza_idx;


--
-- Name: relation_5_1_name_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.relation_name_idx ATTACH PARTITION dralvo.relation_5_1_name_idx;


--
-- Name: relation_error_1_1_list_id_stanza_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.relation_error_list_id_stanza_idx ATTACH PARTITION dralvo.relation_error_1_1_list_id_stanza_idx;


--
-- Name: relation_error_2_1_list_id_stanza_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.relation_error_list_id_stanza_idx ATTACH PARTITION dralvo.relation_error_2_1_list_id_stanza_idx;


--
-- Name: relation_error_3_1_list_id_stanza_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.relation_error_list_id_stanza_idx ATTACH PARTITION dralvo.relation_error_3_1_list_id_stanza_idx;


--
-- Name: relation_error_4_1_list_id_stanza_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.relation_error_list_id_stanza_idx ATTACH PARTITION dralvo.relation_error_4_1_list_id_stanza_idx;


--
-- Name: relation_error_5_1_list_id_stanza_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.relation_error_list_id_stanza_idx ATTACH PARTITION dralvo.relation_error_5_1_list_id_stanza_idx;


--
-- Name: release_1_1_pkey; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.release_pkey ATTACH PARTITION dralvo.release_1_1_pkey;


--
-- Name: source_3_1_name_idx; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.source_name_idx ATTACH PARTITION dralvo.source_3_1_name_idx;


--
-- Name: source_3_1_pkey; Type: INDEX ATTACH; Schema: dralvo; Owner: -
--

ALTER INDEX dralvo.source_pkey ATTACH PARTITION dralvo.source_3_1_pkey;


--
-- Name: list list_release_id_fkey; Type: FK CONSTRAINT; Schema: dralvo; Owner: -
--

ALTER TABLE ONLY dralvo.list
    ADD CONSTRAINT list_release_id_fkey FOREIGN KEY (release_id) REFERENCES dralvo.list(id);


--
-- PostgreSQL database dump complete
--

\unrestrict EPGd0Lafl0KQqSE7lHfLaKYG8pebMgdC2crWN2vmTa2FwM5n7PJyn5VCLw0boGs

